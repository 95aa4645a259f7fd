// SPDX-License-Identifier: Apache-2.0
// watch: the live variable table, with writes at given moments.
#include "command.h"
#include "display.h"
#include "values.h"
#include "commands/log_session.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> watchOptions() {
    return QList<QCommandLineOption>{{"write-at", "Write NAME = VALUE after SECONDS (may be given more than once).",
                                      "SECONDS:NAME=VALUE"}} +
           LogSession::options("log", "Also log the values to FILE (see log --help).");
}

struct TimedWrite {
    double at = 0;
    const VariableConfig *var = nullptr;
    QString text;
    QByteArray bytes;
    int count = 0;
    bool done = false;
};

// SECONDS:NAME=VALUE, checked against the configuration before anything runs.
bool parseWriteAt(const Runtime &rt, const QString &spec, TimedWrite *w, QString *error) {
    int colon = spec.indexOf(':'), eq = spec.indexOf('=', colon + 1);
    bool ok = false;
    w->at = colon < 0 ? -1 : spec.left(colon).toDouble(&ok);
    if (colon < 0 || eq < 0 || !ok || w->at < 0) {
        *error = QStringLiteral("--write-at \"%1\": expected SECONDS:NAME=VALUE").arg(spec);
        return false;
    }
    QString name = spec.mid(colon + 1, eq - colon - 1);
    w->text = spec.mid(eq + 1);
    w->var = rt.config().find(name);
    if (!w->var) {
        *error = QStringLiteral("--write-at \"%1\": no variable named %2").arg(spec, name);
        return false;
    }
    return parseValue(*w->var, w->text, &w->bytes, &w->count, error);
}

// The lines under the table: the latest few only.
class Notes {
public:
    void add(const QString &line) {
        lines_.push_back(line.toStdString());
        while (lines_.size() > kKept) lines_.pop_front();
    }
    std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

private:
    static constexpr size_t kKept = 12;
    std::deque<std::string> lines_;
};

void startDueWrites(Runtime &rt, std::vector<TimedWrite> &writes, double now, Notes &notes) {
    for (auto &w : writes) {
        if (w.done || now < w.at) continue;
        w.done = true;
        int items = 0;
        int r = rt.write(*w.var, w.bytes, w.count, &items);
        notes.add(QStringLiteral("t=%1s write %2 = %3: %4")
                      .arg(now, 0, 'f', 1)
                      .arg(w.var->name, w.text,
                           r <= 0    ? QStringLiteral("refused by the driver")
                           : items   ? QStringLiteral("queued")
                                     : QStringLiteral("local copy only (writeMode is not 2)")));
    }
}

int runWatch(CommandContext &ctx) {
    Runtime &rt = ctx.runtime;
    std::vector<TimedWrite> writes;
    for (const QString &spec : ctx.args.values("write-at")) {
        TimedWrite w;
        QString error;
        if (!parseWriteAt(rt, spec, &w, &error)) return ctx.fail("watch", error), Exit::usage;
        writes.push_back(w);
    }
    LogSession log;
    QString logError;
    if (ctx.args.value("log") == QLatin1String("-"))
        return ctx.fail("watch", "--log -: the table is on standard output; give a file"), Exit::usage;
    if (!log.open(ctx.args, "log", &logError)) return ctx.fail("watch", logError), Exit::usage;
    const bool ansi = isatty(fileno(ctx.out));
    WatchView view(rt, ansi, ctx.out, ctx.controllerValue);
    Notes notes;
    rt.start();
    const double bound = ctx.duration(0), refresh = ansi ? 0.25 : 1.0;
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    for (double nextRender = 0; !ctx.interrupted && (bound <= 0 || elapsed() < bound);) {
        startDueWrites(rt, writes, elapsed(), notes);
        if (!log.tick(rt, elapsed(), &logError)) break;
        if (elapsed() >= nextRender) {
            view.render(elapsed(), notes.lines());
            nextRender = elapsed() + refresh;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rt.stop();
    if (!logError.isEmpty()) return ctx.fail("watch", "--log: " + logError), Exit::failed;
    LoopCounters c = rt.loop().counters();
    fprintf(ctx.out, "stopped after %.1fs: %llu requests, status counts %s\n", elapsed(),
            (unsigned long long)c.exchanges, statusCountsLine(c).c_str());
    return ctx.interrupted ? Exit::interrupted : Exit::ok;
}

}  // namespace

extern const Command watchCommand;
const Command watchCommand{
    "watch", "[--write-at SECONDS:NAME=VALUE]... [--log FILE]", "live table of the variables, request rate, status counts",
    "Redraws the variable table in place (plain blocks of lines when stdout is not a terminal)\n"
    "until Ctrl-C or --duration. Each row shows the value in its format (\"-\" until it was read),\n"
    "its unit or bit order, and its quality with the age of its last good read: good, stale\n"
    "(failed since, or older than maxAgeMs), never read, write pending or failed. The table fits\n"
    "the window: rows that do not fit are counted, long lines are cut. --write-at writes NAME\n"
    "after SECONDS; --log FILE also logs the values as the log command does; with --simulate a\n"
    "column shows the simulator's own registers.",
    watchOptions, runWatch};

}  // namespace tarvik::host
