// SPDX-License-Identifier: Apache-2.0
// trace: every frame and reply, decoded, with the status the driver gave.
#include "cli.h"
#include "command.h"
#include "frame_decode.h"
#include "screen.h"
#include "commands/adhoc_cli.h"

#include <tarvik/tarvik.h>

#include <chrono>
#include <map>
#include <thread>

namespace tarvik::host {

namespace rt = tarvik::runtime;

namespace {

QList<QCommandLineOption> traceOptions() {
    return QList<QCommandLineOption>{{"count", "Stop after N exchanges.", "N"}} + targetOptions();
}

bool prepareTrace(const QCommandLineParser &p, tarvik::runtime::Settings *s,
                  std::vector<tarvik::runtime::Variable> *vars, QString *error) {
    return prepareAdHoc(p, -1, s, vars, error);
}

const char *listName(int source) {
    switch (source) {
    case tarvik::SourceList::cyclic: return "cyclic";
    case tarvik::SourceList::write: return "write";
    case tarvik::SourceList::onceRead: return "one-shot";
    default: return "none";
    }
}

void printHex(FILE *out, const char *arrow, const uint8_t *bytes, size_t size) {
    // 24 bytes a line: a 64-word reply is seven lines of 71 characters, not one of 470.
    const auto lines = hexLines(bytes, size, 24);
    // The arrow on every line, so a tool can put the frame together again.
    for (const auto &line : lines) fprintf(out, "  %s %s\n", arrow, line.c_str());
}

void printExchange(FILE *out, const rt::Controller &c, const rt::Exchange &ev) {
    const uint8_t *f = ev.frame.data();
    std::string names;
    for (size_t i : c.variablesServed(ev)) names += (names.empty() ? "" : ", ") + c.variable(i).name;
    QString rtt = ev.roundTripUs >= 0 ? QStringLiteral("  rtt %1 ms").arg(double(ev.roundTripUs) / 1000, 0, 'f', 2)
                                      : QStringLiteral("  (not sent: no connection)");
    fprintf(out, "#%llu %s %s%s%s\n", (unsigned long long)ev.seq, rt::isoTimestamp(c.nowMs()).c_str(),
            listName(ev.sourceList), names.empty() ? "" : (" [" + names + "]").c_str(), qPrintable(rtt));
    printHex(out, "->", f, ev.frame.size());
    fprintf(out, "     %s\n", describeRequest(f, ev.frame.size(), c.config().settings().frameFormat).c_str());
    printHex(out, "<-", ev.reply.data(), ev.reply.size());
    fprintf(out, "     %s%s%s; DataCom(%d) status %s\n", describeReply(ev.reply, ev.replyLength, !ev.isWrite).c_str(),
            ev.note.empty() ? "" : ", ", ev.note.c_str(), ev.lengthGiven, rt::statusLabel(ev.status).c_str());
    fflush(out);
}

int runTrace(CommandContext &ctx) {
    rt::Controller &c = ctx.controller;
    long long count = 0;
    QString error;
    if (!intOption(ctx.args, "count", 1, 1LL << 40, &count, &error)) return ctx.fail("trace", error), Exit::usage;
    std::atomic<long long> seen{0};
    FILE *out = ctx.out;
    // What was printed, for the summary: the loop may run on past --count
    // until it is stopped.
    std::map<int, uint64_t> printed;
    c.setExchangeHook([&, out](const rt::Exchange &ev) {
        if (count > 0 && seen >= count) return;
        printExchange(out, c, ev);
        ++printed[ev.status];
        ++seen;
    });
    c.start();
    const double bound = ctx.duration(0);
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    // Only a controller that never answered ends the trace early: an outage
    // after good exchanges is what a trace is run to see.
    auto unreachable = [&] {
        const rt::Counters n = c.counters();
        return n.replies == 0 && hopeless(n, c);
    };
    auto more = [&] {
        return !ctx.interrupted && (bound <= 0 || elapsed() < bound) && (count <= 0 || seen < count) && !unreachable();
    };
    while (more()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.stop();
    c.setExchangeHook(nullptr);
    const long long n = seen.load();
    fprintf(out, "%lld exchange%s, status counts %s\n", n, n == 1 ? "" : "s", namedStatusCounts(printed).c_str());
    const rt::Counters k = c.counters();
    if (ctx.interrupted) return ctx.fail("trace", QStringLiteral("interrupted")), Exit::interrupted;
    if (k.replies > 0) return Exit::ok;
    ctx.fail("trace", "no exchange succeeded: " + QString::fromStdString(k.lastCause));
    return Exit::failed;
}

}  // namespace

extern const Command traceCommand;
const Command traceCommand{
    "trace", "[--count N] [NAME... | TYPE:ADDRESS...]", "every frame and reply, decoded, with its status",
    "Prints every exchange until Ctrl-C, --duration or N exchanges: its time (UTC), list, the\n"
    "variables the request serves and the round-trip time, then the request frame and the reply\n"
    "as hex (24 bytes a line) with decoded fields and the status the driver gave, by code and\n"
    "name. Format A areas are printed as configured (register type mod 4) with the code the frame\n"
    "carries. The summary counts the exchanges printed. Stops within about a second, with the\n"
    "cause, when the controller cannot be reached; once it has answered, an outage is traced\n"
    "on. Exit status 1 when no exchange succeeded, 130 on Ctrl-C.\n"
    "\n"
    "The variables come from --config FILE (NAME... picks some of them) or are given as\n"
    "TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]] with --host, --port, --udp, --format and --station, e.g.\n"
    "  tarvik-host trace --port 5010 --count 3 6:0:4",
    traceOptions, runTrace, prepareTrace};

}  // namespace tarvik::host
