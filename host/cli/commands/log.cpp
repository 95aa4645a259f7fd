// SPDX-License-Identifier: Apache-2.0
// log: the variables' values over time, as CSV or JSON Lines.
#include "cli.h"
#include "command.h"
#include "commands/adhoc_cli.h"
#include "commands/log_session.h"

#include <tarvik/tarvik.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <atomic>
#include <chrono>
#include <csignal>
#include <numeric>
#include <thread>

namespace tarvik::host {

namespace rt = tarvik::runtime;

// Keeps a value log while a controller is polled, and provides the log command built on it.
// LogSession::open checks the options and opens the writer; after that the caller calls tick
// repeatedly. By default due() gathers variables from the runtime's change journal and from
// aged(), and writeRows drops those the change filter finds unmoved. With --every all variables
// are written by the clock, and with --wide writeWide puts them in one row. The journal cursor,
// the filter and the ageing times carry over from tick to tick.
QList<QCommandLineOption> LogSession::options(const QString &fileOption, const QString &fileHelp) {
    return {
        {fileOption, fileHelp, "FILE"},
        {"log-format", "csv or jsonl (default: csv when FILE ends in .csv, else jsonl).", "KIND"},
        {"on-change", "A row whenever a variable's value or quality changes (the default)."},
        {"every", "A row per variable every TIME instead (e.g. 500ms, 10s, 1m; a bare number is seconds).", "TIME"},
        {"rotate-bytes", "Start a new file before FILE passes N bytes (see --rotate for the names).", "N"},
        {"rotate", "Start a new file at each UTC day or hour: daily or hourly. The newest rows are always in FILE, "
                   "the file before it is FILE.1, the one before that FILE.2, and so on.",
         "daily|hourly"},
        {"keep", "Keep at most N rotated files (FILE.1 to FILE.N); older ones are deleted (default: all).", "N"},
        {"wide", "CSV with one column per variable and one row per pass of reads (per --every with it), instead "
                 "of a row per variable."},
    };
}


namespace {

// An explicit --log-format wins over the file name. The suffix test is case-sensitive, so
// plant.csv gives CSV while plant.CSV, like "-", gives JSON Lines. *kind is left untouched on
// failure.
bool logKind(const QCommandLineParser &p, const QString &file, LogKind *kind, QString *error) {
    QString k = p.isSet("log-format") ? p.value("log-format") : file.endsWith(".csv") ? "csv" : "jsonl";
    if (k != QLatin1String("csv") && k != QLatin1String("jsonl"))
        return (*error = QStringLiteral("--log-format: \"%1\" is not csv or jsonl").arg(k), false);
    *kind = k == QLatin1String("csv") ? LogKind::csv : LogKind::jsonLines;
    return true;
}

// The value's JSON text back as a value, for the deadband and JSON Lines.
QJsonValue jsonOf(const std::string &text) {
    // QJsonDocument parses only an array or object at the top level, so the text is wrapped first:
    // 12.5 becomes [12.5] and element 0 is taken. Empty or malformed text ends as a null value.
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray("[") + text.c_str() + ']');
    return d.isArray() && !d.array().isEmpty() ? d.array().at(0) : QJsonValue();
}

// Takes the value once, so text, raw units, quality and age in a row belong to the same reading.
// The caller supplies the time, which lets all rows of one tick share a timestamp.
LogRow rowOf(const rt::Controller &c, size_t index, int64_t nowMs) {
    const rt::Variable &var = c.variable(index);
    const rt::Value v = c.value(index);
    LogRow r;
    r.ms = nowMs;
    r.name = QString::fromStdString(var.name);
    r.value = QString::fromStdString(v.text);
    // Before the first read the JSON value keeps its default, while the text is copied regardless;
    // users of the row look at `known` to tell the difference.
    if (v.known) r.json = jsonOf(v.json);
    r.unit = tarvik::isWordView(var.regType) ? QString::fromStdString(var.unit) : QString();
    r.quality = QString::fromLatin1(rt::qualityName(v.quality));
    r.raw = QList<int>(v.raw.begin(), v.raw.end());
    r.known = v.known;
    r.ageMs = v.ageMs;
    return r;
}

}  // namespace

namespace {

// The handler does nothing but set this flag, because little else is allowed inside a signal
// handler. The next tick clears it and reopens the file, so several signals between two ticks lead
// to one reopening.
std::atomic<bool> g_hangup{false};
void onHangup(int) { g_hangup = true; }

// logrotate moves the file and sends SIGHUP: the log goes on in a new FILE
// instead of the signal ending the program.
void reopenOnHangup() {
    struct sigaction sa {};
    sa.sa_handler = onHangup;
    sigemptyset(&sa.sa_mask);
    // System calls the signal interrupts are restarted where the platform allows it, so a hangup
    // does not surface as a failed write.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

// An unknown word is briefly stored as hourly and then refused below, so *out is meaningful only
// when the result is true.
bool rotateOption(const QCommandLineParser &p, RotatePeriod *out, QString *error) {
    const QString r = p.value("rotate");
    *out = !p.isSet("rotate") ? RotatePeriod::none : r == "daily" ? RotatePeriod::daily : RotatePeriod::hourly;
    if (p.isSet("rotate") && r != "daily" && r != "hourly")
        return (*error = QStringLiteral("--rotate: \"%1\" is not daily or hourly").arg(r), false);
    return true;
}

}  // namespace

// Runs before writer_.open, so rotation and its limits are in place when the file is opened. The
// checks here are for combinations of options that are each valid alone.
bool LogSession::openOptions(const QCommandLineParser &p, const QString &file, LogKind kind, QString *error) {
    RotatePeriod period;
    // Stays 0 when --keep is not given, the case in which all rotated files are kept.
    long long keep = 0;
    if (!rotateOption(p, &period, error) || !intOption(p, "keep", 1, 100000, &keep, error)) return false;
    if (p.isSet("keep") && !p.isSet("rotate") && !p.isSet("rotate-bytes"))
        return (*error = QStringLiteral("--keep bounds rotated files: give --rotate or --rotate-bytes too"), false);
    if (file == QLatin1String("-") && (p.isSet("rotate") || p.isSet("rotate-bytes")))
        return (*error = QStringLiteral("standard output is not rotated: give a file"), false);
    wide_ = p.isSet("wide");
    if (wide_ && kind != LogKind::csv)
        return (*error = QStringLiteral("--wide is a CSV form: give --log-format csv (or a FILE ending in .csv)"), false);
    writer_.setRotation(period, int(keep));
    // With standard output there is no file to reopen, so SIGHUP keeps its previous handling
    // there.
    if (file != QLatin1String("-")) reopenOnHangup();
    return true;
}

// On change, a row waits until a whole pass of reads has finished, so its columns are not a mix of
// fresh values and ones still to come. With `every` the clock decides, and passes are neither
// started nor awaited.
bool LogSession::writeWide(rt::Controller &c, bool every, QString *error) {
    if (!every) {
        if (passStarted_ && !c.passFinished()) return true;
        c.beginPass();
        // The first call only starts a pass and writes nothing. Later calls return until that pass
        // is done, start the next one and go on to the row.
        if (!passStarted_) return passStarted_ = true, true;
    }
    const int64_t now = c.nowMs();
    QStringList cells;
    bool changed = every;
    for (size_t i = 0; i < c.variableCount(); ++i) {
        const LogRow row = rowOf(c, i, now);
        // The filter call stands left of || on purpose. With the operands swapped, the first
        // change would short-circuit the rest, and the filter would miss the later variables' new
        // values.
        changed = changes_.changed(i, row, c.variable(i).deadband) || changed;
        // An unread variable still adds an empty cell, which keeps the following values under
        // their own column names.
        cells << (row.known ? row.value : QString());
    }
    if (!changed) return true;
    ++rows_;
    return writer_.writeWide(now, cells, error);
}

// Without the file option this succeeds and leaves the session inactive, so a caller may go on
// calling tick at no cost. `vars` must be in the controller's order, because the wide header takes
// its names from here and the cells from the controller.
bool LogSession::open(const QCommandLineParser &p, const QString &fileOption, QString *error,
                      std::function<bool()> fifoWait, const std::vector<rt::Variable> &vars) {
    if (!p.isSet(fileOption)) return true;
    if (p.isSet("on-change") && p.isSet("every"))
        return (*error = QStringLiteral("--on-change and --every exclude each other"), false);
    long long rotate = 0;
    LogKind kind;
    double everyMs = 0;
    if (!durationOption(p, "every", 1000, 10, 1e9, &everyMs, error) ||
        !intOption(p, "rotate-bytes", 1024, 1LL << 50, &rotate, error) ||
        !logKind(p, p.value(fileOption), &kind, error))
        return false;
    // An omitted --every leaves 0, which tick reads as "on change"; 500ms becomes 0.5.
    every_ = everyMs / 1000;
    if (!openOptions(p, p.value(fileOption), kind, error)) return false;
    if (wide_) {
        QStringList names;
        for (const rt::Variable &v : vars) names << QString::fromStdString(v.name);
        writer_.setWide(names);
    }
    active_ = writer_.open(p.value(fileOption), kind, rotate, error, std::move(fifoWait));
    return active_;
}

bool LogSession::tick(rt::Controller &c, double elapsed, QString *error) {
    if (!active_) return true;
    // Handled before any row of this tick, so those rows already go to the new file.
    if (g_hangup.exchange(false) && !writer_.reopenAfterHangup(error)) return false;
    if (wide_ && every_ <= 0) return writeWide(c, false, error);
    if (every_ <= 0) return writeRows(c, due(c), false, error);
    if (elapsed < next_) return true;
    // Counted from the actual tick, not from a fixed grid: with 0.5 s and a tick at 0.52 the next
    // rows come at 1.02 or later. A long stall gives one set of rows afterwards, not a burst. As
    // next_ starts at 0, the first tick writes at once.
    next_ = elapsed + every_;
    if (wide_) return writeWide(c, true, error);
    std::vector<size_t> every(c.variableCount());
    std::iota(every.begin(), every.end(), size_t(0));
    return writeRows(c, every, true, error);
}

// Returns each index at most once. Journal entries and aged values can overlap: touched 3, 1 and
// aged 1, 5 give 3, 1, 5. These are candidates only; writeRows still compares them with what was
// logged before.
std::vector<size_t> LogSession::due(const rt::Controller &c) {
    const size_t n = c.variableCount();
    picked_.resize(n, 0);
    std::vector<size_t> touched, out;
    bool all = false;
    cursor_ = c.changes(cursor_, &touched, &all);
    // The journal may answer "all" instead of a list; then every index is returned and the
    // separate ageing look is left to a later tick.
    if (all) {
        out.resize(n);
        std::iota(out.begin(), out.end(), size_t(0));
        return out;
    }
    auto pick = [&](size_t i) {
        if (!picked_[i]) picked_[i] = 1, out.push_back(i);
    };
    for (size_t i : touched) pick(i);
    for (size_t i : aged(c)) pick(i);
    // Clears only the marks that were set, so the cost follows the number picked, not the number
    // of variables. Left-over marks would hide those variables from the next tick.
    for (size_t i : out) picked_[i] = 0;
    return out;
}

std::vector<size_t> LogSession::aged(const rt::Controller &c) {
    // Ageing alone moves only the quality, and the journal leaves it out:
    // at the first moment a good value may have turned stale, or when the
    // bound moved, the runtime says which last good reads crossed it (both
    // ways, as the bound may grow).
    const int64_t now = c.nowMs(), bound = c.staleAfterMs();
    std::vector<size_t> out;
    // The bound starts as -1, so the first call normally does not stop here. Later, nothing is
    // looked up until the earliest possible expiry or a changed bound.
    if (now < nextAgeingMs_ && bound == agedBound_) return out;
    // Good reads older than this are stale now. With a bound of 1000 ms, a last look at 5000 and a
    // clock of 7000, this is 6000, and reads between 5000 and 6000 are asked for. If the bound
    // grows to 3000, it falls to 4000 and the same span logic finds values that became good again.
    const int64_t before = now - bound;
    const int64_t next = c.readGoodBetween(std::min(agedBefore_, before), std::max(agedBefore_, before), &out);
    agedBefore_ = before;
    agedBound_ = bound;
    // A value is stale once its age exceeds the bound, hence the extra millisecond: a read at 6500
    // with a bound of 1000 expires at 7501. INT64_MAX is passed through as it is, since adding to
    // it would overflow.
    nextAgeingMs_ = next == INT64_MAX ? INT64_MAX : next + bound + 1;
    return out;
}

bool LogSession::writeRows(const rt::Controller &c, const std::vector<size_t> &indices, bool all, QString *error) {
    const int64_t now = c.nowMs(), staleAfterMs = c.staleAfterMs();
    for (size_t i : indices) {
        LogRow row = rowOf(c, i, now);
        // Done before the filter below, because a good value that is not written still ages. At
        // 10000 ms with an age of 200 and a bound of 1000, the expiry is 10801; the minimum keeps
        // the earliest one over all variables.
        if (row.quality == QLatin1String("good"))
            nextAgeingMs_ = std::min(nextAgeingMs_, now - row.ageMs + staleAfterMs + 1);
        // With `all` the filter is not consulted, so unchanged values are written as well.
        if (!all && !changes_.changed(i, row, c.variable(i).deadband)) continue;
        if (!writer_.write(row, error)) return false;
        ++rows_;
    }
    return true;
}

namespace {

QList<QCommandLineOption> logOptions() {
    return LogSession::options("output", "Where the log goes (required); - is standard output.") +
           QList<QCommandLineOption>{{"fifo", "Let --output be a FIFO: wait for its reader (and for room in it) "
                                              "until --duration or Ctrl-C."}} +
           targetOptions();
}

// -1 takes every positional argument as a variable, or as a name to pick when there is a
// configuration file.
bool prepareLog(const QCommandLineParser &p, tarvik::runtime::Settings *s,
                std::vector<tarvik::runtime::Variable> *vars, QString *error) {
    return prepareAdHoc(p, -1, s, vars, error);
}

int runLog(CommandContext &ctx) {
    LogSession log;
    QString error;
    if (!ctx.args.isSet("output")) return ctx.fail("log", "--output FILE is required (- for standard output)"), Exit::usage;
    const double bound = ctx.duration(0);
    // The clock starts before the log is opened, so time spent waiting for a FIFO's reader counts
    // towards --duration.
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    std::function<bool()> fifoWait;
    // Tells the writer whether waiting may go on, under the same two limits as the main loop.
    // Without --fifo the function stays empty.
    if (ctx.args.isSet("fifo")) fifoWait = [&] { return !ctx.interrupted && (bound <= 0 || elapsed() < bound); };
    rt::Controller &c = ctx.controller;
    // Opened before polling begins, so a bad option or file ends the command without a request
    // being sent.
    if (!log.open(ctx.args, "output", &error, fifoWait, c.config().variables()))
        return ctx.fail("log", error), Exit::usage;
    c.start();
    bool ok = true;
    while (ok && !ctx.interrupted && (bound <= 0 || elapsed() < bound)) {
        // A failed tick ends the loop through `ok`, and its message is reported after the
        // controller has stopped. A write failure takes precedence over an interruption in the
        // exit status.
        ok = log.tick(c, elapsed(), &error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    c.stop();
    if (!ok) return ctx.fail("log", error), Exit::failed;
    // The row count goes to the error stream because standard output may be carrying the log
    // itself.
    fprintf(ctx.err, "tarvik-host log: %llu rows\n", (unsigned long long)log.rows());
    return ctx.interrupted ? Exit::interrupted : Exit::ok;
}

}  // namespace

extern const Command logCommand;
const Command logCommand{
    "log",
    "--output FILE [--every TIME] [--wide] [--rotate daily|hourly] [--keep N] [NAME... | TYPE:ADDRESS...]",
    "the variables' values over time, as CSV or JSON Lines",
    "Polls until Ctrl-C or --duration and writes one row per variable whenever its value or\n"
    "quality changes (checked every 50 ms; a number that moved less than its \"deadband\" does not\n"
    "count), or with --every one row per variable every TIME. Each row: timestamp (ISO 8601 UTC),\n"
    "name, value (in its format, a JSON number where it is one; empty until read), unit, raw\n"
    "units, quality and age_ms. --wide writes CSV with one column per variable instead: one row\n"
    "per pass of reads in which anything changed (or per --every). Rows are flushed one by one and\n"
    "appended to FILE (never truncated); - is standard output. The log goes on while the\n"
    "controller is away (its rows then say stale or failed).\n"
    "\n"
    "For days of logging: --rotate daily|hourly starts a new file at each UTC day or hour, and\n"
    "--rotate-bytes N before FILE would pass N bytes. The newest rows are always in FILE; at a\n"
    "rotation FILE becomes FILE.1 (the most recent before it), FILE.1 becomes FILE.2, and so on;\n"
    "--keep N deletes what would become FILE.N+1. SIGHUP (as logrotate sends) reopens FILE, so an\n"
    "outside rotation works too.\n"
    "\n"
    "FILE must be a regular file (a symbolic link is refused), a character device such as\n"
    "/dev/null or a terminal (not rotated), or a FIFO with --fifo. A row that cannot be written\n"
    "whole (a full disk, a file size limit) is taken back out. Exit status 0 at\n"
    "--duration, 130 on Ctrl-C, 1 when a row cannot be written. The variables come from --config\n"
    "FILE (NAME... picks some of them) or are given as TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]] with\n"
    "--host, --port, --udp, --format and --station, e.g.\n"
    "  tarvik-host log --port 5010 --interval 1s --output plant.csv --wide --rotate daily --keep 30 6:0:4",
    logOptions, runLog, prepareLog};

}  // namespace tarvik::host
