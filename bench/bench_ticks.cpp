// SPDX-License-Identifier: Apache-2.0
// What a front end pays per tick at plant scale: a log tick, a watch
// redraw on a terminal window and a bridge tick, at 50,000 variables read
// from the simulator, with nothing changed and after one block changed.
// The communication thread reads every block again and again (a pass
// every 100 ms, no rate cap) and the registers hold still, as in a steady
// plant; for a tick after one block changed the bench changes one word
// and waits until the runtime's journal shows its block. Each tick is
// timed beside the floor, interleaved with it: one memcpy of every
// variable's words, nothing of ours in it. maxAgeMs is short, so the
// moments when a good value may have aged into stale come inside the run,
// and the slowest tick shows what such a moment costs.
#include "summary.h"

#include "display.h"
#include "commands/log_session.h"
#ifdef TARVIK_BENCH_WITH_BRIDGE
#include "bridge.h"
#endif

#include <tarvik/runtime/runtime.h>
#include <tarvik/sim/simulator.h>

#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using namespace tarvik::bench;
namespace rt = tarvik::runtime;
namespace sim = tarvik::sim;
using Clock = std::chrono::steady_clock;

constexpr int kWords = 3;        // per variable: 21 to a 64-word block
constexpr int kPerArea = 21840;  // variables in one word area
constexpr int kMaxAgeMs = 2000;
constexpr int kChangedArea = 2, kChangedWord = 30;  // type 6's registers: variable v10, in the first block
constexpr double kRunSeconds = 7;  // past the bridge's first ageing moment and the log's every second

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

double usSince(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

rt::Config configOf(int port, int n) {
    static const int kTypes[] = {6, 7, 4, 5};
    rt::Settings s;
    s.port = port;
    s.pollIntervalMs = 100;
    s.maxRate = 0;
    s.maxAgeMs = kMaxAgeMs;
    std::vector<rt::Variable> vars(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        rt::Variable &v = vars[size_t(i)];
        v.name = "v" + std::to_string(i);
        v.regType = kTypes[(i / kPerArea) % 4];
        const int word = (i % kPerArea) * kWords;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", word);
        v.address = v.regType >= 6 ? std::to_string(word) : hex;
        v.count = kWords;
    }
    rt::Config c;
    std::string error;
    rt::Config::build(s, vars, &c, &error);
    return c;
}

// A terminal the watch view draws on: a pseudo-terminal of 50 rows by 160
// columns, its output read and dropped.
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const int slave = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
        winsize ws{};
        ws.ws_row = 50;
        ws.ws_col = 160;
        if (slave < 0 || ioctl(slave, TIOCSWINSZ, &ws) != 0) return;
        out_ = fdopen(slave, "w");
        drain_ = std::thread([this] {
            char buf[65536];
            while (::read(master_, buf, sizeof buf) > 0) {}
        });
    }
    ~Terminal() {
        if (out_) fclose(out_);  // the reader then sees the end
        if (drain_.joinable()) drain_.join();
        if (master_ >= 0) ::close(master_);
    }
    FILE *out() const { return out_; }

private:
    int master_ = -1;
    FILE *out_ = nullptr;
    std::thread drain_;
};

class Plant {
public:
    bool start(int n, std::string *error);
    rt::Controller &controller() { return *controller_; }
    int variables() const { return n_; }
    // A tick's spacing, while the thread reads the blocks again.
    static bool idle() { return std::this_thread::sleep_for(std::chrono::milliseconds(50)), true; }
    // One word changed, and its block read; false if it never was.
    bool changeOneBlock();
    // The floor: every variable's words copied once.
    double floorUs();

private:
    int n_ = 0;
    std::unique_ptr<sim::Simulator> sim_;
    std::shared_ptr<rt::Driver> driver_;
    std::unique_ptr<rt::Controller> controller_;
    uint64_t cursor_ = 0;
    uint16_t changed_ = 0;
    std::vector<uint16_t> words_, copy_;
};

bool Plant::start(int n, std::string *error) {
    n_ = n;
    words_.assign(size_t(n) * kWords, 1);
    copy_.assign(words_.size(), 0);
    sim_ = std::make_unique<sim::Simulator>(sim::Options{});
    if (!sim_->start(error)) return false;
    driver_ = rt::Driver::load(TARVIK_DRIVER_PATH, false, error);
    if (!driver_) return false;
    controller_ = rt::Controller::open(driver_, configOf(sim_->port(), n), error);
    if (!controller_) return false;
    controller_->start();
    // Until every value is good: the first pass (at most 30 s).
    for (int i = 0; i < 3000 && controller_->quality(size_t(n - 1)) != rt::Quality::good; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool all = false;
    std::vector<size_t> ignored;
    cursor_ = controller_->changes(0, &ignored, &all);
    return controller_->quality(size_t(n - 1)) == rt::Quality::good || (*error = "the first pass left values unread", false);
}

bool Plant::changeOneBlock() {
    std::vector<size_t> touched;
    bool all = false;
    cursor_ = controller_->changes(cursor_, &touched, &all);  // what came before is not this change
    touched.clear();
    sim_->registers().setWord(0, kChangedArea, kChangedWord, ++changed_);
    for (int i = 0; i < 2000 && touched.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cursor_ = controller_->changes(cursor_, &touched, &all);
    }
    return !touched.empty();
}

double Plant::floorUs() {
    const auto t0 = Clock::now();
    std::memcpy(copy_.data(), words_.data(), words_.size() * sizeof(uint16_t));
    benchmark::DoNotOptimize(copy_.data());
    benchmark::ClobberMemory();
    return usSince(t0);
}

std::unique_ptr<Plant> g_plant;
std::string g_error;
bool g_smoke = false;  // --benchmark_min_time=0: a few ticks of a small plant

struct Samples {
    std::string name;
    std::vector<double> tickUs, floorUs;
    double work = 0;  // rows written or values published, over all ticks
};
std::vector<Samples> g_samples;

// Ticks until kRunSeconds passed (or `count` ticks in the smoke run), each
// after `prepare`, floor and tick in turns.
template <class Prepare, class Tick>
void run(benchmark::State &state, const std::string &name, Prepare prepare, Tick tick) {
    if (!g_plant) return state.SkipWithError(g_error.c_str());
    Samples s{name, {}, {}, 0};
    // The first tick (every variable) holds the values' locks for a second
    // or more; reads delayed past maxAgeMs meanwhile come back as changes.
    // They are that tick's, not what an idle one costs: let a pass go by.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_smoke ? 50 : 500));
    tick();
    for (auto _ : state) {
        const auto end = Clock::now() + std::chrono::duration<double>(g_smoke ? 0 : kRunSeconds);
        for (int k = 0; k < 3 || Clock::now() < end; ++k) {
            if (!prepare()) return state.SkipWithError("the changed block did not come in");
            if (k % 2) s.floorUs.push_back(g_plant->floorUs());
            const auto t0 = Clock::now();
            s.work += tick();
            s.tickUs.push_back(usSince(t0));
            if (!(k % 2)) s.floorUs.push_back(g_plant->floorUs());
        }
        state.SetIterationTime(median(s.tickUs) / 1e6);
    }
    g_samples.push_back(s);
}

bool readAgain() { return Plant::idle(); }
bool oneBlock() { return g_plant->changeOneBlock(); }

// log --output FILE on change, as runLog ticks it.
void logTicks(benchmark::State &state, bool changed) {
    if (!g_plant) return state.SkipWithError(g_error.c_str());
    QTemporaryDir dir;
    QCommandLineParser p;
    p.addOptions(tarvik::host::LogSession::options("output", "log"));
    p.parse({"bench", "--output", dir.filePath("log.jsonl")});
    tarvik::host::LogSession log;
    QString error;
    rt::Controller &c = g_plant->controller();
    if (!log.open(p, "output", &error) || !log.tick(c, 0, &error)) return state.SkipWithError(qPrintable(error));
    run(state, changed ? "log tick, one block changed" : "log tick, nothing changed", changed ? oneBlock : readAgain,
        [&] {
            const uint64_t before = log.rows();
            log.tick(c, 0, &error);
            return double(log.rows() - before);
        });
}

void BM_LogTick(benchmark::State &state) { logTicks(state, false); }
void BM_LogTickOneBlock(benchmark::State &state) { logTicks(state, true); }

void BM_WatchRedraw(benchmark::State &state) {
    if (!g_plant) return state.SkipWithError(g_error.c_str());
    Terminal terminal;
    if (!terminal.out()) return state.SkipWithError("no pseudo-terminal here");
    tarvik::host::WatchView view(g_plant->controller(), true, terminal.out());
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    view.render(elapsed(), {});
    run(state, "watch redraw, a terminal of 50 x 160", readAgain, [&] {
        view.render(elapsed(), {});
        return 0.0;
    });
}

#ifdef TARVIK_BENCH_WITH_BRIDGE
namespace bridge = tarvik::host::bridge;

// A broker that takes everything at once: what the bridge itself costs.
class CountingOutlet : public bridge::Outlet {
public:
    bool connected() const override { return true; }
    bool publish(const QString &, const QByteArray &, bool, const QByteArray &) override { return ++published, true; }
    uint64_t published = 0;
};

void bridgeTicks(benchmark::State &state, bool changed) {
    if (!g_plant) return state.SkipWithError(g_error.c_str());
    rt::Controller &c = g_plant->controller();
    CountingOutlet outlet;
    bridge::RuntimeController controller(c);
    bridge::Bridge b(c.config(), bridge::BridgeSettings{}, outlet, controller, c.nowMs());
    b.onBrokerConnected();
    b.tick(c.nowMs(), c.counters(), 0);  // the first tick publishes every value
    run(state, changed ? "bridge tick, one block changed" : "bridge tick, nothing changed",
        changed ? oneBlock : readAgain, [&] {
            const uint64_t before = outlet.published;
            b.tick(c.nowMs(), c.counters(), 0);
            return double(outlet.published - before);
        });
}

void BM_BridgeTick(benchmark::State &state) { bridgeTicks(state, false); }
void BM_BridgeTickOneBlock(benchmark::State &state) { bridgeTicks(state, true); }
#endif

void summarise(const Results &) {
    for (const Samples &s : g_samples) {
        const auto [lo, hi] = std::minmax_element(s.tickUs.begin(), s.tickUs.end());
        const std::string size = std::to_string(g_plant->variables()) + " vars, " +
                                 std::to_string(s.tickUs.size()) + " ticks";
        row(s.name, size, median(s.tickUs) * 1e3,
            format("median %.1f us", median(s.tickUs)) + format(" (%.1f", *lo) + format("..%.1f)", *hi) +
                format(", floor %.1f us", median(s.floorUs)) + format(" (x%.1f);", median(s.tickUs) / median(s.floorUs)) +
                format(" %.1f rows or messages a tick;", s.work / double(s.tickUs.size())) +
                (*hi <= 1000 ? " slowest within 1 ms" : " slowest over 1 ms"));
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) g_smoke = g_smoke || std::string(argv[i]) == "--benchmark_min_time=0";
    g_plant = std::make_unique<Plant>();
    if (!g_plant->start(g_smoke ? 2000 : 50000, &g_error)) g_plant.reset();
    for (auto [name, fn] : std::initializer_list<std::pair<const char *, void (*)(benchmark::State &)>>{
             {"BM_LogTick", BM_LogTick},
             {"BM_LogTickOneBlock", BM_LogTickOneBlock},
             {"BM_WatchRedraw", BM_WatchRedraw},
#ifdef TARVIK_BENCH_WITH_BRIDGE
             {"BM_BridgeTick", BM_BridgeTick},
             {"BM_BridgeTickOneBlock", BM_BridgeTickOneBlock},
#endif
         })
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
    const int rc = runAll(argc, argv, summarise);
    g_plant.reset();
    return rc;
}
