// SPDX-License-Identifier: Apache-2.0
// read: every variable once, as soon as each has been read.
#include "command.h"
#include "display.h"
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> readOptions() { return {{"json", "Print one JSON document, also on failure."}}; }

QJsonObject variableJson(const Runtime &rt, int index) {
    const VariableConfig &v = rt.config().variables[index];
    QJsonObject o{{"name", v.name}, {"type", v.regType}, {"address", v.address}, {"station", rt.config().stationOf(v)}};
    if (rt.readState(index) != ReadState::read) {
        o.insert("failed", true);
        return o;
    }
    QByteArray raw = rt.value(v);
    QJsonArray units;
    if (v.regType <= 3)
        for (int i = 0; i < v.count && i < raw.size(); ++i) units.append(int(raw[i]));
    else
        for (int w : wordsOf(raw).mid(0, v.count)) units.append(w);
    o.insert("value", formatValue(v, raw));
    o.insert("raw", units);
    return o;
}

void printJson(CommandContext &ctx, const QString &error) {
    const Runtime &rt = ctx.runtime;
    LoopCounters c = rt.loop().counters();
    QJsonArray vars;
    for (int i = 0; i < rt.config().variables.size(); ++i) vars.append(variableJson(rt, i));
    QJsonObject counts;
    for (const auto &[code, n] : c.statusCounts) counts.insert(QString::number(code), double(n));
    QJsonObject doc{{"variables", vars}, {"requests", double(c.exchanges)}, {"statusCounts", counts}};
    if (!error.isEmpty()) doc.insert("error", error);
    fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), ctx.out);
}

void printText(CommandContext &ctx) {
    const Runtime &rt = ctx.runtime;
    for (int i = 0; i < rt.config().variables.size(); ++i) {
        const VariableConfig &v = rt.config().variables[i];
        QString shown = rt.readState(i) == ReadState::read ? rt.formatted(v) : QStringLiteral("failed (not read)");
        fprintf(ctx.out, "%-14s %d:%-8s = %s\n", qPrintable(v.name), v.regType, qPrintable(v.address), qPrintable(shown));
    }
}

// Why the read is not complete; empty when every variable was read.
QString readFailure(CommandContext &ctx, bool finished, double bound) {
    const Runtime &rt = ctx.runtime;
    const LoopCounters c = rt.loop().counters();
    if (ctx.interrupted) return QStringLiteral("interrupted");
    int failed = 0;
    for (int i = 0; i < rt.config().variables.size(); ++i) failed += rt.readState(i) != ReadState::read;
    if (failed == 0) return QString();
    const QString cause = QString::fromStdString(c.lastCause);
    if (finished)
        return QStringLiteral("%1 of %2 variables could not be read (last cause: %3)")
            .arg(failed).arg(rt.config().variables.size()).arg(cause);
    if (c.replies == 0 && hopeless(c, rt.config())) return cause;
    // A long list at the paced rate may simply need more time.
    const double rate = rt.config().maxRate;
    const QString pace = rate > 0 && double(c.exchanges) >= 0.8 * rate * bound
                             ? QStringLiteral(" (at most %1 requests a second: see --max-rate, --duration)").arg(rate)
                             : QString();
    return QStringLiteral("not every variable was read within %1 s%2%3").arg(bound, 0, 'f', 1)
        .arg(pace, cause.isEmpty() ? QString() : "; last cause: " + cause);
}

int runRead(CommandContext &ctx) {
    Runtime &rt = ctx.runtime;
    rt.beginReadPass();
    rt.start();
    const double bound = ctx.duration(10);
    // Once anything has answered, a silent block is a matter of its own
    // variables (a dead station among several), which fail on their own.
    bool finished = ctx.waitUntil(
        [&](const LoopCounters &c) { return rt.readFinished() || (c.replies == 0 && hopeless(c, rt.config())); },
        bound);
    rt.stop();
    finished = finished && rt.readFinished();
    const QString failure = readFailure(ctx, finished, bound);
    if (ctx.args.isSet("json")) printJson(ctx, failure);
    else if (!ctx.interrupted && rt.loop().counters().replies > 0) printText(ctx);
    if (!failure.isEmpty()) ctx.fail("read", failure);
    return ctx.interrupted ? Exit::interrupted : failure.isEmpty() ? Exit::ok : Exit::failed;
}

}  // namespace

extern const Command readCommand;
const Command readCommand{
    "read", "[--json]", "read every variable once, then print them",
    "Polls until every variable has been read with a good reply, prints each once and exits.\n"
    "A variable whose requests were abandoned twice (a dead station, say) is printed as\n"
    "failed, with exit status 1. When the controller cannot be reached at all the command\n"
    "stops within about a second with the cause; at most it waits --duration (default 10 s).\n"
    "Ctrl-C: exit status 130. --json prints one JSON document, with \"error\" on failure.",
    readOptions, runRead};

}  // namespace tarvik::host
