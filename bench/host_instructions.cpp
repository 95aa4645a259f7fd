// SPDX-License-Identifier: Apache-2.0
// The host runtime's own cost per exchange and per front-end tick, for
// counting instructions under callgrind (bench/callgrind.sh). The runtime
// drives libtarvik.so through dlopen as tarvik-host does; the controller is
// the simulator's protocol core behind an in-process transport, so no
// system call or scheduler noise enters the count, and its share is
// counted apart (inside tarvik::sim::answer*) to be taken off.
//   host_instructions exchange VARS   kCalls exchanges with VARS variables
//   host_instructions tick VARS       one pass of viewOf over VARS variables
#include "config.h"
#include "driver_api.h"
#include "present.h"
#include "runtime.h"

#include <tarvik/sim/protocol.h>
#include <tarvik/sim/registers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace tarvik::host;
constexpr int kCalls = 1000;
constexpr int kWordsPerVariable = 3;  // 64-word blocks serve about 21 variables each

// Answers each request at once from an in-process register store.
class SimTransport : public Transport {
public:
    bool open(int, std::string *) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool isStream() const override { return true; }
    bool send(const uint8_t *bytes, size_t size) override {
        tarvik::sim::answerRequest(store_, bytes, size, tarvik::sim::Format::automatic, 0, reply_);
        return true;
    }
    void receive(std::vector<uint8_t> *reply, size_t, int, bool *) override { reply->assign(reply_.begin(), reply_.end()); }
    size_t discardWaiting() override { return 0; }
    bool needsDrain() override { return false; }

private:
    tarvik::sim::RegisterStore store_;
    std::vector<uint8_t> reply_;
    bool open_ = false;
};

// `n` variables of three words each, packed over the four word areas.
HostConfig configOf(int n) {
    static const int kTypes[] = {6, 7, 4, 5};
    constexpr int kPerArea = 65520 / kWordsPerVariable;
    HostConfig c;
    c.port = 1;
    c.pollIntervalMs = 0;
    c.maxRate = 0;
    for (int i = 0; i < n; ++i) {
        VariableConfig v;
        v.name = QStringLiteral("v%1").arg(i);
        v.regType = kTypes[(i / kPerArea) % 4];
        const int word = (i % kPerArea) * kWordsPerVariable;
        v.address = v.regType >= 6 ? QString::number(word) : QString::number(word, 16).toUpper();
        v.count = kWordsPerVariable;
        c.variables.append(v);
    }
    return c;
}

__attribute__((noinline)) int measureExchanges(CommLoop &loop) {
    int stepped = 0;
    for (int i = 0; i < kCalls; ++i) stepped += loop.step();
    return stepped;
}

__attribute__((noinline)) int measureTick(const Runtime &rt) {
    int known = 0;
    for (const VariableConfig &v : rt.config().variables) known += viewOf(rt, v).known;
    return known;
}

int run(bool tick, int n) {
    DriverLibrary library;
    std::string error;
    if (!library.load(TARVIK_LIBRARY_PATH, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    const HostConfig config = configOf(n);
    Runtime rt(library.api(), config, std::make_unique<SimTransport>());
    QString why;
    if (!rt.setUp(&why)) return std::fprintf(stderr, "%s\n", qPrintable(why)), 1;
    // One whole pass outside the count: every block seen, every value good.
    const int blocks = n * kWordsPerVariable / config.maxBlockWords + 8;
    for (int i = 0; i < blocks; ++i) rt.loop().step();
    if (tick) return measureTick(rt) > 0 ? 0 : 1;
    return measureExchanges(rt.loop()) == kCalls ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "exchange") == 0) return run(false, std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "tick") == 0) return run(true, std::atoi(argv[2]));
    std::fprintf(stderr, "usage: host_instructions exchange VARS | tick VARS\n");
    return 2;
}
