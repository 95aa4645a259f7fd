// SPDX-License-Identifier: Apache-2.0
// The runtime library through its public header only, against the built
// driver and an in-process simulator on a loopback port.
#include <tarvik/runtime/runtime.h>
#include <tarvik/sim/simulator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rt = tarvik::runtime;
namespace sim = tarvik::sim;

namespace {

constexpr int kWordArea = 2;  // type 6's area in the simulator

uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A simulator, a driver (a private copy unless one is given) and a
// controller between them.
struct Rig {
    explicit Rig(rt::Transport transport = rt::Transport::tcp, int pollIntervalMs = 0,
                 std::shared_ptr<rt::Driver> given = nullptr)
        : simulator(sim::Options{}) {
        std::string error;
        if (!simulator.start(&error)) {
            ADD_FAILURE() << "simulator: " << error;
            return;
        }
        driver = given ? given : rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
        if (!driver) {
            ADD_FAILURE() << "driver: " << error;
            return;
        }
        settings.transport = transport;
        settings.port = simulator.port();
        settings.timeoutMs = 200;
        settings.pollIntervalMs = pollIntervalMs;
        settings.maxRate = 0;
        std::vector<rt::Variable> vars(3);
        vars[0].name = "speed", vars[0].address = "100", vars[0].format = "float32", vars[0].unit = "m/s";
        vars[0].writable = true;
        vars[1].name = "count", vars[1].address = "110";
        vars[2].name = "flags", vars[2].regType = 0, vars[2].address = "20", vars[2].count = 4;
        if (!rt::Config::build(settings, vars, &config, &error)) {
            ADD_FAILURE() << "config: " << error;
            return;
        }
        controller = rt::Controller::open(driver, config, &error);
        if (!controller) ADD_FAILURE() << "open: " << error;
    }
    void setFloat(int address, float f) {
        simulator.registers().setWord(0, kWordArea, address, uint16_t(floatBits(f)));
        simulator.registers().setWord(0, kWordArea, address + 1, uint16_t(floatBits(f) >> 16));
    }
    // Waits for `pred`, re-checked after every exchange.
    template <typename Pred> bool eventually(Pred pred, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 50)
            if (pred() || (controller->waitExchange(50), pred())) return true;
        return false;
    }

    sim::Simulator simulator;
    std::shared_ptr<rt::Driver> driver;
    rt::Settings settings;
    rt::Config config;
    std::unique_ptr<rt::Controller> controller;
};

class EveryTransport : public ::testing::TestWithParam<rt::Transport> {};

TEST_P(EveryTransport, ValuesArriveInTheirFormatWithQualityAndTime) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.controller);
    rig.setFloat(100, 12.5f);
    rig.simulator.registers().setWord(0, kWordArea, 110, 0xFFFF);
    for (int b : {0, 2, 3}) rig.simulator.registers().setBit(0, 0, 0x20 + b, true);
    rt::Controller &c = *rig.controller;
    const rt::Value before = c.value(0);
    EXPECT_FALSE(before.known);
    EXPECT_EQ(before.quality, rt::Quality::neverRead);
    EXPECT_EQ(before.text, "-");
    EXPECT_EQ(before.json, "null");

    EXPECT_EQ(rt::qualityText(before), "never read");
    EXPECT_EQ(c.variableJson(0).find("\"value\":null"), c.variableJson(0).find("\"value\""));

    const int64_t start = c.nowMs();
    c.beginPass();
    EXPECT_EQ(c.passState(0), rt::PassState::pending);
    c.start();
    ASSERT_TRUE(rig.eventually([&] { return c.passFinished(); }));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.passState(i), rt::PassState::read) << i;
    const rt::Value speed = c.value(0), count = c.value(1), flags = c.value(2);
    EXPECT_EQ(speed.quality, rt::Quality::good);
    EXPECT_EQ(speed.text, "12.5");
    EXPECT_EQ(speed.json, "12.5");
    EXPECT_EQ(speed.unit, "m/s");
    EXPECT_EQ(speed.raw, (std::vector<int>{0, 0x4148}));
    EXPECT_GE(speed.timestampMs, start);
    EXPECT_LE(speed.timestampMs, c.nowMs());
    EXPECT_EQ(count.text, "65535");
    EXPECT_EQ(flags.raw, (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(std::string(rt::qualityName(flags.quality)), "good");
    EXPECT_EQ(rt::qualityText(speed).rfind("good ", 0), 0u) << rt::qualityText(speed);
    const std::string json = c.variableJson(0);
    for (const char *part : {"\"name\":\"speed\"", "\"value\":12.5", "\"raw\":[0,16712]", "\"quality\":\"good\"",
                             "\"format\":\"float32\"", "\"unit\":\"m/s\"", "\"status_name\":\"good\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
    EXPECT_EQ(c.splitNote(0), "");
    EXPECT_TRUE(c.splitSettled(0));  // a pass saw all of it
    EXPECT_EQ(c.staleAfterMs(), c.config().settings().maxAgeMs);  // a short pass leaves the bound alone
    const rt::Counters n = c.counters();
    EXPECT_GT(n.replies, 0u);
    EXPECT_EQ(n.abandoned, 0u);
    EXPECT_GT(n.statusCounts.at(1), 0u);
    EXPECT_EQ(rt::statusName(1), "good");
}

TEST_P(EveryTransport, AWriteInEngineeringUnitsReachesTheControllerAndIsFollowed) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.controller);
    rt::Controller &c = *rig.controller;
    c.start();
    std::string error;
    const uint64_t ticket = c.queueWrite(size_t(c.indexOf("speed")), "3.25", &error);
    ASSERT_NE(ticket, 0u) << error;
    rt::WriteOutcome out;
    ASSERT_TRUE(c.waitWrite(ticket, 10000, &out));
    EXPECT_EQ(out.state, rt::WriteState::written);
    EXPECT_EQ(out.text, "written");
    EXPECT_EQ(c.writeOutcome(ticket).state, rt::WriteState::written);
    std::vector<rt::UnitState> units;
    EXPECT_EQ(c.writeOutcome(ticket, &units).state, rt::WriteState::written);
    EXPECT_EQ(units, std::vector<rt::UnitState>(2, rt::UnitState::written));  // both words of the float32
    EXPECT_EQ(rig.simulator.registers().word(0, kWordArea, 101), 0x4050);
    EXPECT_EQ(rig.simulator.registers().word(0, kWordArea, 100), 0);
    EXPECT_TRUE(rig.eventually([&] { return c.value(0).text == "3.25"; }));
}

INSTANTIATE_TEST_SUITE_P(Runtime, EveryTransport, ::testing::Values(rt::Transport::tcp, rt::Transport::udp),
                         [](const auto &info) { return info.param == rt::Transport::tcp ? "Tcp" : "Udp"; });

// The cyclic pass waits a minute between passes: only a one-shot read can
// bring the controller's new value within the test.
TEST(ReadNow, BringsAValueReadAfterTheCallAheadOfTheCyclicReads) {
    Rig rig(rt::Transport::tcp, 60000);
    ASSERT_TRUE(rig.controller);
    rt::Controller &c = *rig.controller;
    std::string error;
    EXPECT_FALSE(c.readNow({0}, 1000, &error));
    EXPECT_NE(error.find("not running"), std::string::npos) << error;
    rig.setFloat(100, 1.5f);
    c.start();
    ASSERT_TRUE(rig.eventually([&] { return c.value(0).text == "1.5"; }));
    // Once the loop knows the pass, it pauses between passes.
    bool paused = false;
    for (int i = 0; i < 50 && !paused; ++i) paused = !c.waitExchange(300);
    ASSERT_TRUE(paused);
    rig.setFloat(100, -2.0f);
    ASSERT_TRUE(c.readNow({0, 1}, 5000, &error)) << error;
    EXPECT_EQ(c.value(0).text, "-2");
    EXPECT_FALSE(c.readNow({7}, 100, &error));
    EXPECT_NE(error.find("no variable 7"), std::string::npos) << error;
}

TEST(ReadNow, NamesWhatCouldNotBeReadWhenNothingAnswers) {
    Rig rig;
    ASSERT_TRUE(rig.controller);
    rig.simulator.stop();
    rig.controller->start();
    std::string error;
    EXPECT_FALSE(rig.controller->readNow({1}, 300, &error));
    EXPECT_NE(error.find("count"), std::string::npos) << error;
}

TEST(Hook, SeesEveryExchangeAndIsOnlySetWhileStopped) {
    Rig rig;
    ASSERT_TRUE(rig.controller);
    rt::Controller &c = *rig.controller;
    std::atomic<int> seen{0}, withFrame{0};
    ASSERT_TRUE(c.setExchangeHook([&](const rt::Exchange &x) {
        ++seen;
        if (!x.frame.empty() && x.sent && x.roundTripUs >= 0) ++withFrame;
    }));
    c.start();
    EXPECT_FALSE(c.setExchangeHook(nullptr));
    ASSERT_TRUE(rig.eventually([&] { return c.counters().exchanges >= 5; }));
    c.stop();
    EXPECT_EQ(uint64_t(seen.load()), c.counters().exchanges);
    EXPECT_GT(withFrame.load(), 0);
}

TEST(Writes, BadTextIsRefusedWithTheReasonAndQueuesNothing) {
    Rig rig;
    ASSERT_TRUE(rig.controller);
    rt::Controller &c = *rig.controller;
    const struct {
        size_t index;
        const char *text, *why;
    } cases[] = {{0, "fast", "speed"}, {1, "70000", "count"}, {2, "12", "flags"}, {9, "1", "no variable"}};
    for (const auto &k : cases) {
        std::string error;
        EXPECT_EQ(c.queueWrite(k.index, k.text, &error), 0u) << k.text;
        EXPECT_NE(error.find(k.why), std::string::npos) << k.text << ": " << error;
    }
    EXPECT_EQ(c.writeOutcome(0).state, rt::WriteState::unknown);
    EXPECT_EQ(c.writeOutcome(12345).state, rt::WriteState::unknown);
    std::vector<rt::UnitState> units{rt::UnitState::written};
    EXPECT_EQ(c.writeOutcome(12345, &units).state, rt::WriteState::unknown);
    EXPECT_TRUE(units.empty());
}

// A frame's length byte holds 8 bits, so one request carries at most 114
// words with format A and 116 with format B; a write that maxBlockWords
// would put into a longer frame is refused before anything is queued.
// A controller that answers one format A read per connection and closes
// it: each word holds its own address. Closes seen before the next send
// and requests it reset unread cost no failed exchange, paced or flat out.
TEST(Loop, AControllerThatClosesAfterEveryReplyCostsNoFailure) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    std::atomic<bool> done{false};
    std::thread controller([&] {
        for (int c; !done && (c = accept(listener, nullptr, nullptr)) >= 0; close(c)) {
            uint8_t req[30];
            size_t got = 0;
            for (ssize_t n; got < sizeof req && (n = recv(c, req + got, sizeof req - got, 0)) > 0;) got += size_t(n);
            if (got < sizeof req) continue;
            const int start = req[22] | req[23] << 8, count = req[28] | req[29] << 8;
            std::vector<uint8_t> reply(30 + 2 * size_t(count), 0);
            for (int i = 0; i < count; ++i) reply[30 + 2 * i] = uint8_t(start + i), reply[31 + 2 * i] = uint8_t((start + i) >> 8);
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    });
    std::string error;
    const auto driver = rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
    ASSERT_TRUE(driver) << error;
    for (int maxRate : {200, 0}) {
        rt::Settings s;
        s.port = ntohs(a.sin_port);
        s.retryLimit = 0;  // any failed exchange would give its request up
        s.maxBlockWords = 4;
        s.pollIntervalMs = 0;
        s.maxRate = maxRate;
        std::vector<rt::Variable> vars(2);
        vars[0].name = "low", vars[0].address = "0", vars[0].count = 4;
        vars[1].name = "high", vars[1].address = "300", vars[1].count = 4;
        rt::Config config;
        ASSERT_TRUE(rt::Config::build(s, vars, &config, &error)) << error;
        auto c = rt::Controller::open(driver, config, &error);
        ASSERT_TRUE(c) << error;
        c->start();
        for (int waited = 0; waited < 20000 && c->counters().exchanges < 100; waited += 50) c->waitExchange(50);
        c->stop();
        const rt::Counters n = c->counters();
        EXPECT_GE(n.exchanges, 100u) << maxRate;
        EXPECT_EQ(n.statusCounts.size(), 1u) << "max rate " << maxRate << ": " << n.lastCause;
        EXPECT_EQ(c->value(0).raw, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(c->value(1).raw, (std::vector<int>{300, 301, 302, 303}));
    }
    done = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    controller.join();
}

TEST(Writes, OneRequestTooLongForItsLengthByteIsRefused) {
    std::string error;
    const auto driver = rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
    ASSERT_TRUE(driver) << error;
    const struct {
        int format, maxBlockWords, words;
        bool queued;
    } cases[] = {{0, 114, 200, true}, {0, 200, 115, false}, {0, 200, 114, true},
                 {1, 116, 200, true}, {1, 200, 117, false}, {1, 200, 116, true}};
    for (const auto &k : cases) {
        rt::Settings s;
        s.port = 9;  // never contacted: the write is not started
        s.frameFormat = k.format;
        s.maxBlockWords = k.maxBlockWords;
        std::vector<rt::Variable> vars(1);
        vars[0].name = "table", vars[0].address = "0", vars[0].count = k.words, vars[0].writable = true;
        rt::Config config;
        ASSERT_TRUE(rt::Config::build(s, vars, &config, &error)) << error;
        auto c = rt::Controller::open(driver, config, &error);
        ASSERT_TRUE(c) << error;
        std::string text = "1";
        for (int i = 1; i < k.words; ++i) text += ",1";
        error.clear();
        EXPECT_EQ(c->queueWrite(0, text, &error) != 0, k.queued) << k.format << " " << k.words << ": " << error;
        if (!k.queued) { EXPECT_NE(error.find("set maxBlockWords to"), std::string::npos) << error; }
    }
}

TEST(Writes, ToAControllerThatNeverAnswersEndNotWritten) {
    Rig rig(rt::Transport::udp);
    ASSERT_TRUE(rig.controller);
    rig.simulator.stop();
    rt::Controller &c = *rig.controller;
    c.start();
    std::string error;
    const uint64_t ticket = c.queueWrite(1, "7", &error);
    ASSERT_NE(ticket, 0u) << error;
    EXPECT_EQ(c.value(1).quality, rt::Quality::writePending);
    rt::WriteOutcome out;
    ASSERT_TRUE(c.waitWrite(ticket, 20000, &out));
    EXPECT_EQ(out.state, rt::WriteState::notWritten) << out.text;
    std::vector<rt::UnitState> units;
    c.writeOutcome(ticket, &units);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_NE(units[0], rt::UnitState::written);
    EXPECT_EQ(c.value(1).quality, rt::Quality::failed);
}

// A driver keeps its lists, packet queue and scheduler counters in one
// object for as long as it is loaded: a controller that stops mid-retry
// with writes queued must leave the next controller on that driver nothing
// of it. The first writes to a controller that never answers; the second,
// on the same driver, must see its writes (words and bits) go out and be
// confirmed.
TEST(Drivers, AControllerOpenedAfterAnotherOnTheSameDriverStartsClean) {
    std::string error;
    const auto driver = rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
    ASSERT_TRUE(driver) << error;
    for (const rt::Transport transport : {rt::Transport::udp, rt::Transport::tcp}) {
        Rig silent(transport, 0, driver);
        ASSERT_TRUE(silent.controller);
        silent.simulator.stop();
        rt::Controller &c = *silent.controller;
        c.start();
        const uint64_t first = c.queueWrite(1, "7", &error);
        ASSERT_NE(first, 0u) << error;
        rt::WriteOutcome gone;
        ASSERT_TRUE(c.waitWrite(first, 20000, &gone));
        EXPECT_EQ(gone.state, rt::WriteState::notWritten) << gone.text;
        // Stopped with a request out and writes waiting in the driver.
        ASSERT_NE(c.queueWrite(1, "8", &error), 0u) << error;
        ASSERT_NE(c.queueWrite(0, "1.5", &error), 0u) << error;
        c.waitExchange(300);
        silent.controller.reset();

        Rig live(transport, 0, driver);
        ASSERT_TRUE(live.controller);
        rt::Controller &d = *live.controller;
        d.start();
        const uint64_t word = d.queueWrite(0, "3.25", &error), bit = d.queueWrite(2, "0,1,1,0", &error);
        ASSERT_TRUE(word && bit) << error;
        for (const uint64_t ticket : {word, bit}) {
            rt::WriteOutcome out;
            ASSERT_TRUE(d.waitWrite(ticket, 10000, &out));
            EXPECT_EQ(out.state, rt::WriteState::written) << int(transport) << ": " << out.text;
        }
        EXPECT_EQ(live.simulator.registers().word(0, kWordArea, 101), 0x4050);
        EXPECT_FALSE(live.simulator.registers().bit(0, 0, 0x20));
        EXPECT_TRUE(live.simulator.registers().bit(0, 0, 0x21));
        EXPECT_EQ(live.simulator.registers().word(0, kWordArea, 110), 0);  // the first controller's write never came
        EXPECT_TRUE(live.eventually([&] { return d.value(0).text == "3.25" && d.value(1).text == "0"; }));
    }
}

size_t openFiles() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Each controller has its own driver object, also when the copies are
// loaded one right after the other: values and callbacks never cross, and
// a driver already in use is refused, also through another load of the
// same file.
TEST(Drivers, PrivateCopiesServeSeveralControllersInOneProcess) {
    std::string error;
    const auto first = rt::Driver::load(TARVIK_DRIVER_PATH, true, &error),
               second = rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
    ASSERT_TRUE(first && second) << error;
    Rig a(rt::Transport::tcp, 0, first), b(rt::Transport::tcp, 0, second);
    ASSERT_TRUE(a.controller && b.controller);
    EXPECT_FALSE(rt::Controller::open(a.driver, a.config, &error));
    EXPECT_NE(error.find("private copy"), std::string::npos) << error;
    const auto shared = rt::Driver::load(TARVIK_DRIVER_PATH, false, &error),
               again = rt::Driver::load(TARVIK_DRIVER_PATH, false, &error);
    ASSERT_TRUE(shared && again) << error;
    const auto onShared = rt::Controller::open(shared, a.config, &error);
    EXPECT_TRUE(onShared) << error;
    EXPECT_FALSE(rt::Controller::open(again, a.config, &error));
    EXPECT_EQ(a.driver->path(), TARVIK_DRIVER_PATH);
    EXPECT_EQ(a.driver->soname(), "libtarvik.so.1");
    a.simulator.registers().setWord(0, kWordArea, 110, 111);
    b.simulator.registers().setWord(0, kWordArea, 110, 222);
    a.controller->start();
    b.controller->start();
    EXPECT_TRUE(a.eventually([&] { return a.controller->value(1).text == "111"; }));
    EXPECT_TRUE(b.eventually([&] { return b.controller->value(1).text == "222"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.controller->value(1).text, "111");
    // Its controller gone, the driver takes another.
    a.controller.reset();
    EXPECT_TRUE(rt::Controller::open(a.driver, a.config, &error)) << error;
    // A dropped copy serves the next load: opening and closing controllers
    // holds no more copies than were ever in use at once.
    rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
    const size_t files = openFiles();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(rt::Driver::load(TARVIK_DRIVER_PATH, true, &error)) << error;
    EXPECT_EQ(openFiles(), files);
}

// Beside the program and in ../lib first, then beside the runtime library:
// this test's program is not beside the driver, the library is.
TEST(Drivers, TheDefaultSearchLooksBesideTheProgramThenBesideTheLibrary) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string self(exe, size_t(n)), dir = self.substr(0, self.rfind('/'));
    const std::vector<std::string> places = rt::Driver::searchPath();
    ASSERT_GE(places.size(), 6u);
    EXPECT_EQ(places[0], dir + "/libtarvik.so.1");
    EXPECT_EQ(places[2], dir + "/../lib/libtarvik.so.1");
    const std::string driverDir = std::string(TARVIK_DRIVER_PATH).substr(0, std::string(TARVIK_DRIVER_PATH).rfind('/'));
    std::string tried;
    char found[PATH_MAX], want[PATH_MAX];
    ASSERT_TRUE(realpath(rt::Driver::findDefault(&tried).c_str(), found)) << tried;
    ASSERT_TRUE(realpath((driverDir + "/libtarvik.so.1").c_str(), want));
    EXPECT_STREQ(found, want);
}

TEST(Drivers, LoadRefusalsSayWhy) {
    std::string error;
    EXPECT_FALSE(rt::Driver::load("/nonexistent/libtarvik.so", false, &error));
    EXPECT_NE(error.find("/nonexistent/libtarvik.so"), std::string::npos) << error;
    EXPECT_FALSE(rt::Driver::load("/nonexistent/libtarvik.so", true, &error));
    EXPECT_NE(error.find("/nonexistent/libtarvik.so"), std::string::npos) << error;
    // A shared object without the driver's functions.
    EXPECT_FALSE(rt::Driver::load(TARVIK_RUNTIME_PATH, false, &error));
    EXPECT_NE(error.find("lacks symbol"), std::string::npos) << error;
}

}  // namespace
