// SPDX-License-Identifier: Apache-2.0
// log: the variables' values over time, as CSV or JSON Lines.
#include "cli.h"
#include "command.h"
#include "commands/adhoc_cli.h"
#include "commands/log_session.h"
#include "present.h"

#include <chrono>
#include <numeric>
#include <thread>

namespace tarvik::host {

QList<QCommandLineOption> LogSession::options(const QString &fileOption, const QString &fileHelp) {
    return {
        {fileOption, fileHelp, "FILE"},
        {"log-format", "csv or jsonl (default: csv when FILE ends in .csv, else jsonl).", "KIND"},
        {"on-change", "A row whenever a variable's value or quality changes (the default)."},
        {"every", "A row per variable every TIME instead (e.g. 500ms, 10s, 1m; a bare number is seconds).", "TIME"},
        {"rotate-bytes", "Start a new file past N bytes; the full one is kept as FILE.1, FILE.2, ...", "N"},
    };
}

namespace {

bool logKind(const QCommandLineParser &p, const QString &file, LogKind *kind, QString *error) {
    QString k = p.isSet("log-format") ? p.value("log-format") : file.endsWith(".csv") ? "csv" : "jsonl";
    if (k != QLatin1String("csv") && k != QLatin1String("jsonl"))
        return (*error = QStringLiteral("--log-format: \"%1\" is not csv or jsonl").arg(k), false);
    *kind = k == QLatin1String("csv") ? LogKind::csv : LogKind::jsonLines;
    return true;
}

LogRow rowOf(const Runtime &rt, const VariableConfig &var, int64_t nowMs) {
    VariableView v = viewOf(rt, var);
    LogRow r;
    r.ms = nowMs;
    r.name = var.name;
    r.value = v.value;
    r.json = v.json;
    r.unit = tarvik::isWordView(var.regType) ? var.format.unit : QString();
    r.quality = QString::fromLatin1(qualityName(v.quality.quality));
    r.raw = v.raw;
    r.known = v.known;
    r.ageMs = v.quality.ageMs;
    return r;
}

}  // namespace

bool LogSession::open(const QCommandLineParser &p, const QString &fileOption, QString *error,
                      std::function<bool()> fifoWait) {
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
    every_ = everyMs / 1000;
    active_ = writer_.open(p.value(fileOption), kind, rotate, error, std::move(fifoWait));
    return active_;
}

bool LogSession::tick(const Runtime &rt, double elapsed, QString *error) {
    if (!active_) return true;
    if (every_ <= 0) return writeRows(rt, due(rt), false, error);
    if (elapsed < next_) return true;
    next_ = elapsed + every_;
    std::vector<int> every(size_t(rt.config().variables.size()));
    std::iota(every.begin(), every.end(), 0);
    return writeRows(rt, every, true, error);
}

std::vector<int> LogSession::due(const Runtime &rt) {
    const size_t n = size_t(rt.config().variables.size());
    shownQuality_.resize(n);
    picked_.resize(n, 0);
    std::vector<int> touched, out;
    bool all = false;
    cursor_ = rt.changes(cursor_, &touched, &all);
    if (all) {
        out.resize(n);
        std::iota(out.begin(), out.end(), 0);
        return out;
    }
    for (int i : touched)
        if (!picked_[size_t(i)]) picked_[size_t(i)] = 1, out.push_back(i);
    const int64_t now = rt.wallMs();
    if (now >= nextAgeingMs_) {
        // Ageing alone moves only the quality, so the others are asked for
        // that; at least once a second, as the bound may shrink.
        nextAgeingMs_ = now + 1000;
        for (size_t i = 0; i < n; ++i) {
            if (picked_[i]) continue;
            const VariableQuality q = rt.quality(int(i));
            if (shownQuality_[i] != QLatin1String(qualityName(q.quality))) out.push_back(int(i));
            else if (q.quality == Quality::good) nextAgeingMs_ = std::min(nextAgeingMs_, q.lastGoodMs + rt.staleAfterMs());
        }
    }
    for (int i : touched) picked_[size_t(i)] = 0;
    return out;
}

bool LogSession::writeRows(const Runtime &rt, const std::vector<int> &indices, bool all, QString *error) {
    const int64_t now = rt.wallMs();
    const auto &vars = rt.config().variables;
    shownQuality_.resize(size_t(vars.size()));
    for (int i : indices) {
        LogRow row = rowOf(rt, vars[i], now);
        shownQuality_[size_t(i)] = row.quality;
        if (row.quality == QLatin1String("good"))
            nextAgeingMs_ = std::min(nextAgeingMs_, now - row.ageMs + rt.staleAfterMs() + 1);
        if (!all && !changes_.changed(size_t(i), row)) continue;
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

bool prepareLog(const QCommandLineParser &p, HostConfig *cfg, QString *error) { return prepareAdHoc(p, -1, cfg, error); }

int runLog(CommandContext &ctx) {
    LogSession log;
    QString error;
    if (!ctx.args.isSet("output")) return ctx.fail("log", "--output FILE is required (- for standard output)"), Exit::usage;
    const double bound = ctx.duration(0);
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    std::function<bool()> fifoWait;
    if (ctx.args.isSet("fifo")) fifoWait = [&] { return !ctx.interrupted && (bound <= 0 || elapsed() < bound); };
    if (!log.open(ctx.args, "output", &error, fifoWait)) return ctx.fail("log", error), Exit::usage;
    Runtime &rt = ctx.runtime;
    rt.start();
    bool ok = true;
    while (ok && !ctx.interrupted && (bound <= 0 || elapsed() < bound)) {
        ok = log.tick(rt, elapsed(), &error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rt.stop();
    if (!ok) return ctx.fail("log", error), Exit::failed;
    fprintf(ctx.err, "tarvik-host log: %llu rows\n", (unsigned long long)log.rows());
    return ctx.interrupted ? Exit::interrupted : Exit::ok;
}

}  // namespace

extern const Command logCommand;
const Command logCommand{
    "log", "--output FILE [--log-format csv|jsonl] [--on-change | --every SECONDS]",
    "the variables' values over time, as CSV or JSON Lines",
    "Polls until Ctrl-C or --duration and writes one row per variable whenever its value or\n"
    "quality changes (checked every 50 ms), or with --every one row per variable every SECONDS.\n"
    "Each row: timestamp (ISO 8601 UTC), name, value (in its format; empty until read), unit,\n"
    "raw units, quality and age_ms. Rows are flushed one by one and appended to FILE (never\n"
    "truncated); - is standard output. The log goes on while the controller is away (its rows\n"
    "then say stale or failed). FILE must be a regular file (a symbolic link is refused), or a\n"
    "FIFO with --fifo. A row that cannot be written whole (a full disk, a file size limit) is\n"
    "taken back out. Exit status 0 at --duration, 130 on Ctrl-C, 1 when a row cannot be written.",
    logOptions, runLog, prepareLog};

}  // namespace tarvik::host
