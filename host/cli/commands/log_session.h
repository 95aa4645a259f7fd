// SPDX-License-Identifier: Apache-2.0
// A value log kept while a command runs (log, watch --log).
#ifndef TARVIK_HOST_LOG_SESSION_H
#define TARVIK_HOST_LOG_SESSION_H

#include "logwriter.h"

#include <tarvik/runtime/runtime.h>

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>

#include <climits>
#include <vector>

namespace tarvik::host {

class LogSession {
public:
    // `fileOption` names the option that holds the file ("output", "log").
    static QList<QCommandLineOption> options(const QString &fileOption, const QString &fileHelp);

    // Nothing to do (true) when the file option is not given.
    // `fifoWait`: see LogWriter::open.
    // `vars` name the columns of --wide.
    bool open(const QCommandLineParser &p, const QString &fileOption, QString *error,
              std::function<bool()> fifoWait = {}, const std::vector<tarvik::runtime::Variable> &vars = {});
    bool active() const { return active_; }
    // Writes the rows due at `elapsedSec`: changed variables, or all of
    // them once per --every.
    bool tick(tarvik::runtime::Controller &c, double elapsedSec, QString *error);
    uint64_t rows() const { return rows_; }

private:
    // Rows for `indices` (every one when `all`, else those that changed).
    bool writeRows(const tarvik::runtime::Controller &c, const std::vector<size_t> &indices, bool all, QString *error);
    // The variables the runtime touched since the last tick, and those
    // that may have aged into stale since: a tick where nothing changed
    // costs nothing per variable.
    std::vector<size_t> due(const tarvik::runtime::Controller &c);
    // Those whose last good read passed the stale bound since the last look.
    std::vector<size_t> aged(const tarvik::runtime::Controller &c);
    // --rotate, --keep and --wide, after the writer is set up.
    bool openOptions(const QCommandLineParser &p, const QString &file, LogKind kind, QString *error);
    // --wide: one row of every variable per finished pass of reads (or per
    // --every), when anything changed.
    bool writeWide(tarvik::runtime::Controller &c, bool every, QString *error);

    LogWriter writer_;
    ChangeFilter changes_;
    uint64_t cursor_ = 0;
    std::vector<uint8_t> picked_;       // by variable, during due()
    int64_t nextAgeingMs_ = INT64_MAX;  // a good value may turn stale by then
    int64_t agedBefore_ = 0;            // reads before this were looked at as aged
    int64_t agedBound_ = -1;            // the stale bound of that look
    bool active_ = false;
    bool wide_ = false, passStarted_ = false;
    double every_ = 0, next_ = 0;  // every_ 0: on change
    uint64_t rows_ = 0;
};

}  // namespace tarvik::host

#endif
