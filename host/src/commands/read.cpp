// SPDX-License-Identifier: Apache-2.0
// read: one full pass of reads, then every variable once.
#include "command.h"
#include "display.h"
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> readOptions() { return {{"json", "Print one JSON document."}}; }

QJsonObject variableJson(const Runtime &rt, const VariableConfig &v) {
    QByteArray raw = rt.value(v);
    QJsonArray units;
    if (v.regType <= 3)
        for (int i = 0; i < v.count && i < raw.size(); ++i) units.append(int(raw[i]));
    else
        for (int w : wordsOf(raw).mid(0, v.count)) units.append(w);
    return QJsonObject{{"name", v.name},           {"type", v.regType},
                       {"address", v.address},     {"station", rt.config().stationOf(v)},
                       {"value", formatValue(v, raw)}, {"raw", units}};
}

void printJson(CommandContext &ctx, const QString &error) {
    const Runtime &rt = ctx.runtime;
    LoopCounters c = rt.loop().counters();
    QJsonArray vars;
    if (error.isEmpty())
        for (const auto &v : rt.config().variables) vars.append(variableJson(rt, v));
    QJsonObject counts;
    for (const auto &[code, n] : c.statusCounts) counts.insert(QString::number(code), double(n));
    QJsonObject doc{{"variables", vars}, {"requests", double(c.exchanges)}, {"statusCounts", counts}};
    if (!error.isEmpty()) doc.insert("error", error);
    fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), ctx.out);
}

int runRead(CommandContext &ctx) {
    Runtime &rt = ctx.runtime;
    rt.start();
    double bound = ctx.duration(10);
    bool done = ctx.waitUntil([](const LoopCounters &c) { return c.cycleDone && c.cyclicGood > 0; }, bound);
    rt.stop();
    const bool json = ctx.args.isSet("json");
    if (!done) {
        LoopCounters c = rt.loop().counters();
        QString why = QStringLiteral("no complete pass of reads within %1 s (status counts %2%3%4)")
                          .arg(bound, 0, 'f', 1)
                          .arg(statusCountsLine(c).c_str(), c.lastError.empty() ? "" : "; last error: ",
                               c.lastError.c_str());
        if (json) printJson(ctx, why);
        ctx.fail("read", why);
        return Exit::failed;
    }
    if (json) return printJson(ctx, QString()), Exit::ok;
    for (const auto &v : rt.config().variables)
        fprintf(ctx.out, "%-14s %d:%-8s = %s\n", qPrintable(v.name), v.regType, qPrintable(v.address),
                qPrintable(rt.formatted(v)));
    return Exit::ok;
}

}  // namespace

extern const Command readCommand;
const Command readCommand{
    "read", "[--json]", "one full pass of reads, then print every variable",
    "Polls until every variable has been read in one pass, prints each variable once and exits.\n"
    "Exit status 1 when no pass completed within --duration (default 10 s).",
    readOptions, runRead};

}  // namespace tarvik::host
