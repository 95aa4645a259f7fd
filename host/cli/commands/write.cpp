// SPDX-License-Identifier: Apache-2.0
// write: one variable, then what became of every bit or word of it.
#include "cli.h"
#include "command.h"
#include "commands/adhoc_cli.h"

namespace tarvik::host {

namespace {

QList<QCommandLineOption> writeOptions() {
    return QList<QCommandLineOption>{{"requeue", "Queue parts dropped by another request's abandonment again, at most N times "
                        "(overrides writeRequeues; default 3).",
             "N"}} +
           targetOptions();
}

bool prepareWrite(const QCommandLineParser &p, tarvik::runtime::Settings *s,
                  std::vector<tarvik::runtime::Variable> *vars, QString *error) {
    long long n = s->writeRequeues;
    if (!intOption(p, "requeue", 0, 100, &n, error)) return false;
    s->writeRequeues = int(n);
    // Without --config, NAME is TYPE:ADDRESS[:COUNT[:FORMAT]].
    return prepareAdHoc(p, 1, s, vars, error);
}

namespace rt = tarvik::runtime;

QString qs(const std::string &s) { return QString::fromStdString(s); }

// Without writeMode 2 the driver only changes its local copy.
int writeLocally(CommandContext &ctx, size_t index, const QString &text) {
    std::string error;
    if (!ctx.controller.writeLocal(index, text.toStdString(), &error)) return ctx.fail("write", qs(error)), Exit::failed;
    fprintf(ctx.out, "%s = %s: local copy only (writeMode %d), nothing sent\n", ctx.controller.variable(index).name.c_str(),
            qPrintable(text), ctx.controller.config().settings().writeMode);
    return Exit::ok;
}

int runWrite(CommandContext &ctx) {
    rt::Controller &c = ctx.controller;
    if (ctx.positional.size() != 2) return ctx.fail("write", QStringLiteral("expected NAME VALUE")), Exit::usage;
    const QString name = ctx.positional[0], text = ctx.positional[1];
    const int index = c.indexOf(name.toStdString());
    if (index < 0) return ctx.fail("write", "no variable named " + name), Exit::usage;
    std::string error;
    if (!c.checkWrite(size_t(index), text.toStdString(), &error)) return ctx.fail("write", qs(error)), Exit::usage;
    if (c.config().settings().writeMode != 2) return writeLocally(ctx, size_t(index), text);
    // Queued before the loop starts, so the write requests go out first.
    const uint64_t ticket = c.queueWrite(size_t(index), text.toStdString(), &error);
    if (!ticket) return ctx.fail("write", qs(error)), Exit::failed;
    c.start();
    const double bound = ctx.duration(10);
    bool ended = ctx.waitFor([&](const rt::Counters &n) { return c.writeOutcome(ticket).final || hopeless(n, c); }, bound);
    c.stop();
    const rt::WriteOutcome r = c.writeOutcome(ticket);
    const QString outcome = r.final ? qs(r.text) : QStringLiteral("no outcome: still %1 when the command stopped").arg(qs(r.text));
    fprintf(ctx.out, "%s = %s: %s\n", qPrintable(name), qPrintable(text), qPrintable(outcome));
    if (r.state == rt::WriteState::written) return Exit::ok;
    if (ctx.interrupted) return ctx.fail("write", QStringLiteral("interrupted")), Exit::interrupted;
    if (!r.final)
        ctx.fail("write", ended ? qs(c.counters().lastCause) : QStringLiteral("no outcome within %1 s").arg(bound, 0, 'f', 1));
    return Exit::failed;
}

}  // namespace

extern const Command writeCommand;
const Command writeCommand{
    "write", "NAME VALUE [--requeue N]", "write a variable and report the outcome",
    "Bits: 0, 1 or a run like 1011 (first bit first). Words: numbers separated by commas, decimal,\n"
    "0x hex, or negative for a signed variable (-5, also after --). A variable with a \"format\"\n"
    "takes values of it, in engineering units when scaled (21.5 for a float32, -1.5 for an int16\n"
    "with scale 0.1); a string takes text. A value of several registers goes out as one write\n"
    "of all of them. Values that do not fit the variable are refused with its range. Runs until\n"
    "every part of the write has an outcome (at most --duration, default 10 s) and prints it:\n"
    "written; partly written, with which parts; dropped by an abandonment (then queued again, up\n"
    "to --requeue times); replaced by a newer write; not sent. Exit status 0 only when all of it\n"
    "was written; 1 otherwise, also when the controller cannot be reached (within about a\n"
    "second, with the cause); 130 on Ctrl-C.\n"
    "\n"
    "Without --config, NAME is TYPE:ADDRESS[:COUNT[:FORMAT]] with --host, --port, --udp,\n"
    "--format and --station, e.g. tarvik-host write --port 5010 6:20:2:float32 21.5",
    writeOptions, runWrite, prepareWrite};

}  // namespace tarvik::host
