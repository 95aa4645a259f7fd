// SPDX-License-Identifier: Apache-2.0
// read: one full pass of reads, then every variable once.
#include "command.h"
#include "display.h"
#include "present.h"
#include "values.h"
#include "commands/adhoc_cli.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> readOptions() {
    return QList<QCommandLineOption>{{"json", "Print one JSON document."}} + targetOptions();
}

bool prepareRead(const QCommandLineParser &p, HostConfig *cfg, QString *error) { return prepareAdHoc(p, -1, cfg, error); }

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
        fprintf(ctx.out, "%s\n", qPrintable(variableLine(rt, v)));
    return Exit::ok;
}

}  // namespace

extern const Command readCommand;
const Command readCommand{
    "read", "[--json] [TYPE:ADDRESS[:COUNT[:FORMAT]]...]", "one full pass of reads, then print every variable",
    "Polls until every variable has been read in one pass, prints each variable once with its\n"
    "quality and the age of its last good read, and exits. Exit status 1 when no pass completed\n"
    "within --duration (default 10 s). --json prints one document: per variable its value (in\n"
    "its format, null until read), raw units, quality, timestamp (ISO 8601 UTC) and age_ms.\n"
    "\n"
    "Without --config, the variables are given as TYPE:ADDRESS[:COUNT[:FORMAT]] and the controller\n"
    "with --host, --port, --udp, --format and --station, e.g.\n"
    "  tarvik-host read --host 10.0.0.5 --port 5010 6:300:10 2:5000:16 6:20:2:float32",
    readOptions, runRead, prepareRead};

}  // namespace tarvik::host
