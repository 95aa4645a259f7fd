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
// A new file at each UTC hour or day, besides (or instead of) a size bound.
enum class RotatePeriod { none, hourly, daily };

class LogWriter {
public:
    LogWriter() = default;
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // "-" is standard output. A new or empty CSV file gets a header line.
    // rotateBytes > 0: before a row would take the file past it, the file
    // is rotated: PATH.1 becomes PATH.2 and so on, PATH becomes PATH.1,
    // and PATH starts afresh; the newest rows are always in PATH.
    // PATH must be a regular file (or none yet) or a character device such
    // as /dev/null or a terminal (then not rotated); a symbolic link there
    // is refused, not written through. With `fifoWait` set, PATH may also be
    // a FIFO: the writer waits for its reader, and for room in it, only
    // while fifoWait() says so (until --duration or a signal).
    bool open(const QString &path, LogKind kind, int64_t rotateBytes, QString *error,
              std::function<bool()> fifoWait = {});
    // A whole row or none: a row cut short by a full disk or a file size
    // limit is taken back out of the file.
    bool write(const LogRow &row, QString *error);

    // Also rotates when a row falls into another hour or day (UTC) than the
    // file's first; `keep` > 0 keeps at most that many rotated files.
    void setRotation(RotatePeriod period, int keep);
    // A wide CSV: one column per name, written with writeWide. Before open.
    void setWide(const QStringList &names);
    bool writeWide(int64_t ms, const QStringList &cells, QString *error);
    // After SIGHUP (logrotate moved the file away): PATH opened anew.
    bool reopenAfterHangup(QString *error);

    static QString csvHeader();
    static QString csvLine(const LogRow &row);
    static QString jsonLine(const LogRow &row);

private:
    bool reopen(bool rotated, QString *error);
    bool openPath(QString *error);
    bool acceptOpened(unsigned mode, QString *error);
    bool writeAll(const QByteArray &bytes, QString *error);
    bool waitForRoom();
    QString headerLine() const;
    bool sameColumns(QString *error);
    bool rotateIfDue(int64_t ms, int64_t lineBytes, QString *error);
    bool shiftRotated(QString *error);
    int64_t periodOf(int64_t ms) const;
    bool writeLine(int64_t ms, const QByteArray &line, QString *error);

    QString path_;
    LogKind kind_ = LogKind::jsonLines;
    int64_t rotateBytes_ = 0;
    int fd_ = -1;
    bool ownFile_ = false;
    bool stream_ = false;  // a FIFO or a device: no size, never rotated or cut back
    std::function<bool()> fifoWait_;
    int64_t size_ = 0;
    RotatePeriod period_ = RotatePeriod::none;
    int keep_ = 0;             // 0: every rotated file is kept
    int64_t filePeriod_ = -1;  // the hour or day of the file's rows; -1: none yet
    QStringList wide_;         // the columns of a wide CSV; empty: the long form
};

// Which variables changed since they were last logged: value or quality
// (the age moves all the time and does not count).
class ChangeFilter {
public:
    // A number that moved by less than `deadband` since it was last logged
    // has not changed (as the bridge does).
    bool changed(size_t index, const LogRow &row, double deadband = 0);

private:
    struct Last {
        bool seen = false;
        QString value, quality;
        QList<int> raw;
        QJsonValue json;
    };
    std::vector<Last> last_;
};

}  // namespace tarvik::host

#endif
