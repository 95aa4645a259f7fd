// SPDX-License-Identifier: Apache-2.0
// Value logs: CSV or JSON Lines, one row per variable, flushed row by row,
// appended to what the file holds (never truncated) and optionally rotated
// by size.
#ifndef TARVIK_HOST_LOGWRITER_H
#define TARVIK_HOST_LOGWRITER_H

#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace tarvik::host {

struct LogRow {
    int64_t ms = 0;  // when the row was taken, ms since the epoch
    QString name, value, unit, quality;
    QJsonValue json;  // the value for JSON Lines (a number where it is one); null: use `value`
    QList<int> raw;
    bool known = false;  // false: value and raw are not shown
    int64_t ageMs = -1;
};

enum class LogKind { csv, jsonLines };

class LogWriter {
public:
    LogWriter() = default;
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // "-" is standard output. A new or empty CSV file gets a header line.
    // rotateBytes > 0: before a row would take the file past it, the file
    // is renamed to the first free PATH.1, PATH.2, ... and started afresh.
    // PATH must be a regular file (or none yet); a symbolic link there is
    // refused, not written through. With `fifoWait` set, PATH may also be
    // a FIFO: the writer waits for its reader, and for room in it, only
    // while fifoWait() says so (until --duration or a signal).
    bool open(const QString &path, LogKind kind, int64_t rotateBytes, QString *error,
              std::function<bool()> fifoWait = {});
    // A whole row or none: a row cut short by a full disk or a file size
    // limit is taken back out of the file.
    bool write(const LogRow &row, QString *error);

    static QString csvHeader();
    static QString csvLine(const LogRow &row);
    static QString jsonLine(const LogRow &row);

private:
    bool reopen(bool rotated, QString *error);
    bool openPath(QString *error);
    bool writeAll(const QByteArray &bytes, QString *error);
    bool waitForRoom();

    QString path_;
    LogKind kind_ = LogKind::jsonLines;
    int64_t rotateBytes_ = 0;
    int fd_ = -1;
    bool ownFile_ = false;
    bool fifo_ = false;
    std::function<bool()> fifoWait_;
    int64_t size_ = 0;
};

// Which variables changed since they were last logged: value or quality
// (the age moves all the time and does not count).
class ChangeFilter {
public:
    bool changed(size_t index, const LogRow &row);

private:
    struct Last {
        bool seen = false;
        QString value, quality;
        QList<int> raw;
    };
    std::vector<Last> last_;
};

}  // namespace tarvik::host

#endif
