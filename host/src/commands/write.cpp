// SPDX-License-Identifier: Apache-2.0
// write: one variable, then the outcome.
#include "command.h"
#include "values.h"
#include "commands/adhoc_cli.h"

namespace tarvik::host {

namespace {

QList<QCommandLineOption> writeOptions() { return targetOptions(); }

// Without --config, NAME is TYPE:ADDRESS[:COUNT[:FORMAT]].
bool prepareWrite(const QCommandLineParser &p, HostConfig *cfg, QString *error) { return prepareAdHoc(p, 1, cfg, error); }

int runWrite(CommandContext &ctx) {
    Runtime &rt = ctx.runtime;
    if (ctx.positional.size() != 2) {
        ctx.fail("write", QStringLiteral("expected NAME VALUE"));
        return Exit::usage;
    }
    const QString name = ctx.positional[0], text = ctx.positional[1];
    const VariableConfig *var = rt.config().find(name);
    if (!var) return ctx.fail("write", "no variable named " + name), Exit::usage;
    QByteArray bytes;
    int n = 0, items = 0;
    QString error;
    if (!parseValue(*var, text, &bytes, &n, &error)) return ctx.fail("write", error), Exit::usage;
    // Queued before the loop starts, so the write requests go out first.
    if (rt.write(*var, bytes, n, &items) <= 0) return ctx.fail("write", "the driver refused " + name), Exit::failed;
    if (items == 0) {
        fprintf(ctx.out, "%s = %s: local copy only (writeMode %d), nothing sent\n", qPrintable(name),
                qPrintable(text), rt.config().writeMode);
        return Exit::ok;
    }
    rt.start();
    double bound = ctx.duration(10);
    bool ended = ctx.waitUntil(
        [&](const LoopCounters &c) { return c.writesGood + c.writesFailed >= uint64_t(items) || c.abandoned > 0; },
        bound);
    rt.stop();
    LoopCounters c = rt.loop().counters();
    if (!ended) return ctx.fail("write", QStringLiteral("%1: no outcome within %2 s").arg(name).arg(bound)), 1;
    if (c.writesFailed == 0 && c.writesGood >= uint64_t(items)) {
        fprintf(ctx.out, "%s = %s: written (%d request%s, status 1 good)\n", qPrintable(name), qPrintable(text),
                items, items == 1 ? "" : "s");
        return Exit::ok;
    }
    fprintf(ctx.out, "%s = %s: failed, status %d (%s); pending writes were dropped\n", qPrintable(name),
            qPrintable(text), c.lastStatus, statusName(c.lastStatus).c_str());
    return Exit::failed;
}

}  // namespace

extern const Command writeCommand;
const Command writeCommand{
    "write", "NAME VALUE", "write a variable and report the outcome",
    "Bits: 0, 1 or a run like 1011 (first bit first). Words: numbers separated by commas, decimal,\n"
    "0x hex or negative (-5, or after --). A variable with a \"format\" takes values of it, in\n"
    "engineering units when scaled (e.g. 21.5 for a float32, -1.5 for an int16 with scale 0.1);\n"
    "a string takes text. A value of several registers goes out as one write of all of them.\n"
    "Runs until the write requests were answered or abandoned (at most --duration, default\n"
    "10 s) and prints the outcome; exit status 1 when the write did not go through.\n"
    "\n"
    "Without --config, NAME is TYPE:ADDRESS[:COUNT[:FORMAT]] with --host, --port, --udp,\n"
    "--format and --station, e.g. tarvik-host write --port 5010 6:20:2:float32 21.5",
    writeOptions, runWrite, prepareWrite};

}  // namespace tarvik::host
