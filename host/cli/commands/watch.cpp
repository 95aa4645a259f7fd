// SPDX-License-Identifier: Apache-2.0
// watch: the live variable table, with writes at given moments.
#include "command.h"
#include "display.h"
#include "commands/adhoc_cli.h"
#include "commands/log_session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <numeric>
#include <thread>

namespace tarvik::host {

namespace {

namespace rt = tarvik::runtime;

QList<QCommandLineOption> watchOptions() {
    return QList<QCommandLineOption>{{"write-at", "Write NAME = VALUE after SECONDS (may be given more than once).",
                                      "SECONDS:NAME=VALUE"}} +
           LogSession::options("log", "Also log the values to FILE (see log --help).") + targetOptions();
}

bool prepareWatch(const QCommandLineParser &p, tarvik::runtime::Settings *s,
                  std::vector<tarvik::runtime::Variable> *vars, QString *error) {
    return prepareAdHoc(p, -1, s, vars, error);
}

struct TimedWrite {
    double at = 0;
    size_t var = 0;
    QString name, text;
    bool done = false;
    uint64_t ticket = 0;
    int requeuesShown = 0;
    bool reported = false;
};

// SECONDS:NAME=VALUE, checked against the configuration before anything runs.
bool parseWriteAt(const rt::Controller &c, const QString &given, TimedWrite *w, QString *error) {
    int colon = given.indexOf(':'), eq = given.indexOf('=', colon + 1);
    bool ok = false;
    w->at = colon < 0 ? -1 : given.left(colon).toDouble(&ok);
    if (colon < 0 || eq < 0 || !ok || w->at < 0) {
        *error = QStringLiteral("--write-at \"%1\": expected SECONDS:NAME=VALUE").arg(given);
        return false;
    }
    w->name = given.mid(colon + 1, eq - colon - 1);
    w->text = given.mid(eq + 1);
    const int index = c.indexOf(w->name.toStdString());
    if (index < 0) {
        *error = QStringLiteral("--write-at \"%1\": no variable named %2").arg(given, w->name);
        return false;
    }
    w->var = size_t(index);
    std::string why;
    if (!c.checkWrite(w->var, w->text.toStdString(), &why)) return *error = QString::fromStdString(why), false;
    return true;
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

QString stamp(double now) { return QStringLiteral("t=%1s").arg(now, 0, 'f', 1); }

// The refusal without the variable's name that queueWrite puts first (the
// note names it already).
QString refusal(const TimedWrite &w, const std::string &error) {
    const QString e = QString::fromStdString(error), prefix = w.name + QStringLiteral(": ");
    return e.startsWith(prefix) ? e.mid(prefix.size()) : e;
}

void startDueWrites(rt::Controller &c, std::vector<TimedWrite> &writes, double now, Notes &notes) {
    for (auto &w : writes) {
        if (w.done || now < w.at) continue;
        w.done = true;
        QString outcome = QStringLiteral("queued");
        std::string error;
        if (c.config().settings().writeMode != 2) {
            w.reported = true;
            outcome = c.writeLocal(w.var, w.text.toStdString(), &error)
                          ? QStringLiteral("local copy only (writeMode is not 2)")
                          : QStringLiteral("refused by the driver");
        } else if (!(w.ticket = c.queueWrite(w.var, w.text.toStdString(), &error))) {
            w.reported = true;
            outcome = refusal(w, error);
        }
        notes.add(QStringLiteral("%1 write %2 = %3: %4").arg(stamp(now), w.name, w.text, outcome));
    }
}

// Each write's own outcome once it has one, and every re-queue on the way.
void reportWrites(const rt::Controller &c, std::vector<TimedWrite> &writes, double now, Notes &notes) {
    for (auto &w : writes) {
        if (!w.done || w.reported) continue;
        const rt::WriteOutcome r = c.writeOutcome(w.ticket);
        if (r.requeues > w.requeuesShown) {
            w.requeuesShown = r.requeues;
            notes.add(QStringLiteral("%1 write %2: %3, queued again (%4 of %5)")
                          .arg(stamp(now), w.name, QString::fromStdString(r.requeueReason))
                          .arg(r.requeues)
                          .arg(c.config().settings().writeRequeues));
        }
        if (!r.final) continue;
        w.reported = true;
        notes.add(QStringLiteral("%1 write %2 = %3: %4").arg(stamp(now), w.name, w.text, QString::fromStdString(r.text)));
    }
}

// One note per wide value that the read blocks cut, once all of it has
// been seen (so the note names every part). A value settles with a read of
// its registers, which the runtime's change journal records: each redraw
// looks at what changed since the last, not at every variable.
class SplitNotes {
public:
    void update(const rt::Controller &c, Notes &notes) {
        if (noted_.empty()) noted_.assign(left_ = c.variableCount(), false);
        if (left_ == 0) return;
        std::vector<size_t> changed;
        bool all = false;
        cursor_ = c.changes(cursor_, &changed, &all);
        if (all) {
            changed.resize(noted_.size());
            std::iota(changed.begin(), changed.end(), size_t(0));
        } else {
            // In the configuration's order, as a walk over all of them gives.
            std::sort(changed.begin(), changed.end());
            changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        }
        for (size_t i : changed) {
            if (i >= noted_.size() || noted_[i] || !c.splitSettled(i)) continue;  // one never split is noted at once
            noted_[i] = true;
            --left_;
            const std::string note = c.splitNote(i);
            if (!note.empty()) notes.add(QString::fromStdString(note));
        }
    }

private:
    std::vector<bool> noted_;
    size_t left_ = 0;  // not yet settled
    uint64_t cursor_ = 0;
};

int runWatch(CommandContext &ctx) {
    rt::Controller &c = ctx.controller;
    std::vector<TimedWrite> writes;
    for (const QString &given : ctx.args.values("write-at")) {
        TimedWrite w;
        QString error;
        if (!parseWriteAt(c, given, &w, &error)) return ctx.fail("watch", error), Exit::usage;
        writes.push_back(w);
    }
    LogSession log;
    QString logError;
    if (ctx.args.value("log") == QLatin1String("-"))
        return ctx.fail("watch", "--log -: the table is on standard output; give a file"), Exit::usage;
    if (!log.open(ctx.args, "log", &logError, {}, c.config().variables())) return ctx.fail("watch", logError), Exit::usage;
    const bool ansi = isatty(fileno(ctx.out));
    WatchView view(c, ansi, ctx.out, ctx.controllerValue);
    Notes notes;
    SplitNotes splits;
    c.start();
    const double bound = ctx.duration(0), refresh = ansi ? 0.25 : 1.0;
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    for (double nextRender = 0; !ctx.interrupted && (bound <= 0 || elapsed() < bound);) {
        startDueWrites(c, writes, elapsed(), notes);
        reportWrites(c, writes, elapsed(), notes);
        if (!log.tick(c, elapsed(), &logError)) break;
        if (elapsed() >= nextRender) {
            splits.update(c, notes);
            view.render(elapsed(), notes.lines());
            nextRender = elapsed() + refresh;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Printed blocks end with the state at the stop, not up to a second before.
    if (!ansi && !ctx.interrupted && logError.isEmpty()) view.render(elapsed(), notes.lines());
    c.stop();
    if (!logError.isEmpty()) return ctx.fail("watch", "--log: " + logError), Exit::failed;
    const rt::Counters n = c.counters();
    fprintf(ctx.out, "stopped after %.1fs: %llu requests, status counts %s\n", elapsed(),
            (unsigned long long)n.exchanges, statusCountsLine(n).c_str());
    return ctx.interrupted ? Exit::interrupted : Exit::ok;
}

}  // namespace

extern const Command watchCommand;
const Command watchCommand{
    "watch", "[--write-at SECONDS:NAME=VALUE]... [--log FILE] [NAME... | TYPE:ADDRESS...]",
    "live table of the variables, request rate, status counts",
    "Redraws the variable table in place (plain blocks of lines when stdout is not a terminal)\n"
    "until Ctrl-C (exit status 130) or --duration. Each row shows the value in its format (\"-\"\n"
    "until it was read), its unit or bit order, and its quality with the age of its last good\n"
    "read: good, stale (failed since, or older than maxAgeMs), never read, write pending or\n"
    "failed. The table fits the window: rows that do not fit are counted, long lines are cut.\n"
    "--write-at writes NAME after SECONDS and shows what became of the write; --log FILE also\n"
    "logs the values as the log command does; with --simulate a column shows the simulator's\n"
    "own registers. Cyclic reads are paced by --interval and --max-rate. A wide value whose\n"
    "registers come in more than one request gets a note: its parts may be from different moments.\n"
    "\n"
    "The variables come from --config FILE (NAME... picks some of them), or are given as\n"
    "TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]] with the controller's --host, --port, --udp, --format\n"
    "and --station (which also override the file's); with --simulate and neither, the demo's. E.g.\n"
    "  tarvik-host watch --port 5010 --interval 500ms 6:0:10 6:20:2:float32",
    watchOptions, runWatch, prepareWatch};

}  // namespace tarvik::host
