// SPDX-License-Identifier: Apache-2.0
// trace: every frame and reply, decoded, with the status the driver gave.
#include "cli.h"
#include "command.h"
#include "display.h"
#include "frame_decode.h"

#include <chrono>
#include <thread>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> traceOptions() { return {{"count", "Stop after N exchanges.", "N"}}; }

const char *listName(int source) {
    switch (source) {
    case tarvik::SourceList::cyclic: return "cyclic";
    case tarvik::SourceList::write: return "write";
    case tarvik::SourceList::onceRead: return "one-shot";
    default: return "none";
    }
}

void printExchange(FILE *out, const ExchangeEvent &ev, int format) {
    const auto *f = reinterpret_cast<const uint8_t *>(ev.frame.constData());
    fprintf(out, "#%llu -> %s\n", (unsigned long long)ev.seq, hexBytes(f, size_t(ev.frame.size())).c_str());
    fprintf(out, "     %s%s\n", describeRequest(f, size_t(ev.frame.size()), format).c_str(),
            ev.sent ? "" : "  (not sent: no connection)");
    if (!ev.reply.empty()) fprintf(out, "   <- %s\n", hexBytes(ev.reply.data(), ev.reply.size()).c_str());
    fprintf(out, "     %s%s%s; DataCom(%d) status %d %s, list %s\n",
            describeReply(ev.reply, ev.replyLength, ev.item.isWrite == 0).c_str(), ev.note.empty() ? "" : ", ",
            ev.note.c_str(), ev.lengthGiven, ev.status, statusName(ev.status).c_str(), listName(ev.sourceList));
    fflush(out);
}

int runTrace(CommandContext &ctx) {
    Runtime &rt = ctx.runtime;
    long long count = 0;
    QString error;
    if (!intOption(ctx.args, "count", 1, 1LL << 40, &count, &error)) return ctx.fail("trace", error), Exit::usage;
    const int format = rt.config().frameFormat;
    std::atomic<long long> seen{0};
    FILE *out = ctx.out;
    rt.loop().setHook([&, out](const ExchangeEvent &ev) {
        if (count > 0 && seen >= count) return;
        printExchange(out, ev, format);
        ++seen;
    });
    rt.start();
    const double bound = ctx.duration(0);
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (!ctx.interrupted && (bound <= 0 || elapsed() < bound) && (count <= 0 || seen < count))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.stop();
    rt.loop().setHook(nullptr);
    LoopCounters c = rt.loop().counters();
    fprintf(out, "%llu exchanges, status counts %s\n", (unsigned long long)c.exchanges, statusCountsLine(c).c_str());
    return ctx.interrupted ? Exit::interrupted : Exit::ok;
}

}  // namespace

extern const Command traceCommand;
const Command traceCommand{
    "trace", "[--count N]", "every frame and reply, decoded, with its status",
    "Prints every request frame and reply as hex with decoded fields and the status the driver\n"
    "gave, until Ctrl-C, --duration or N exchanges.",
    traceOptions, runTrace};

}  // namespace tarvik::host
