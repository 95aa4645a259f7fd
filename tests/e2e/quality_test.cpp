// SPDX-License-Identifier: Apache-2.0
// Quality as the runtime derives it, without sockets: the real driver (a
// private copy per test), the simulator's pure request handling behind a
// transport, and a clock that only moves when told.
#include "formats.h"
#include "runtime.h"
#include "values.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarvik::host;
namespace sim = tarvik::sim;

namespace {

// Answers every request at once through handleRequest, or nothing at all.
class SimTransport : public Transport {
public:
    explicit SimTransport(sim::RegisterStore &store) : store_(store) {}
    // May be switched in the middle of a test. While it is true, send still reports success and
    // receive hands back an empty reply with lost false, so the runtime sees a missing answer
    // rather than a send error or a dropped connection.
    bool silent = false;

    bool open(int, std::string *) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool isStream() const override { return false; }
    bool send(const uint8_t *bytes, size_t size) override {
        // Cleared before the silent check, otherwise the reply to an earlier request would be
        // received as the answer to this one.
        reply_.clear();
        if (silent) return true;  // a controller that is gone: nothing applied, nothing answered
        sim::Outcome o = sim::handleRequest(store_, bytes, size, sim::Format::automatic, 0);
        if (o.answered) reply_ = o.reply;
        return true;
    }
    void receive(std::vector<uint8_t> *reply, size_t, int, bool *lost) override {
        *reply = reply_;
        *lost = false;
    }
    size_t discardWaiting() override { return 0; }
    bool needsDrain() override { return false; }

private:
    sim::RegisterStore &store_;
    std::vector<uint8_t> reply_;
    bool open_ = false;
};

// Time stands still between calls, so the age of a value is exact. Waiting moves the clock instead
// of sleeping: the test loses no real time, but values do age by the wait.
class ManualClock : public Clock {
public:
    int64_t now = 1000;
    int64_t nowMs() override { return now; }
    // A negative wait counts as zero, so time can't run backwards.
    void waitMs(int64_t ms) override { now += std::max<int64_t>(ms, 0); }
    void wake() override {}
};

VariableConfig var(const char *name, const char *address, DataFormat format, int count) {
    VariableConfig v;
    v.name = name;
    v.regType = 6;
    v.address = address;
    v.count = count;
    v.format.type = format;
    return v;
}

class QualityRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        // The dynamic loader maps a given file once per process; a copy under its own path gives
        // each test a driver with fresh globals.
        QString copy = dir.filePath("libtarvik-quality.so");
        std::string error;
        ASSERT_TRUE(QFile::copy(TARVIK_DRIVER_PATH, copy) && driver.load(copy.toStdString(), &error)) << error;
        HostConfig cfg;
        cfg.port = 1;
        cfg.retryLimit = 0;
        cfg.pollIntervalMs = 0;
        cfg.maxRate = 0;
        cfg.maxAgeMs = 1000;
        cfg.variables = {var("temp", "100", DataFormat::float32, 2), var("level", "200", DataFormat::none, 1)};
        auto t = std::make_unique<SimTransport>(store);
        // The raw pointer is taken before the move, since t is empty afterwards. The runtime owns
        // the transport, so this pointer is valid only while rt lives.
        transport = t.get();
        rt = std::make_unique<Runtime>(driver.api(), cfg, std::move(t), &clock);
        QString why;
        ASSERT_TRUE(rt->setUp(&why)) << qPrintable(why);
    }

    Quality quality(int i) { return rt->quality(rt->config().variables[i]).quality; }
    void steps(int n) {
        for (int i = 0; i < n; ++i) rt->loop().step();
    }
    // Queues a write of `text` and steps until its outcome is known.
    WriteReport write(const QString &text, Quality *whilePending) {
        const VariableConfig &temp = rt->config().variables[0];
        QByteArray bytes;
        int count = 0;
        QString error;
        EXPECT_TRUE(parseValue(temp, text, &bytes, &count, &error)) << qPrintable(error);
        int ticket = rt->queueWrite(temp, bytes, count, &error);
        EXPECT_GT(ticket, 0) << qPrintable(error);
        *whilePending = quality(0);
        // The limit of 50 steps keeps a write that never finishes from hanging the test; the
        // caller then gets the report as it stands.
        for (int i = 0; i < 50 && !rt->writeReport(ticket).final(); ++i) steps(1);
        return rt->writeReport(ticket);
    }

    // Members are destroyed in reverse order: rt goes first, while the clock, store and driver it
    // was given still exist, and the directory holding the library goes last.
    QTemporaryDir dir;
    DriverLibrary driver;
    sim::RegisterStore store;
    ManualClock clock;
    SimTransport *transport = nullptr;
    std::unique_ptr<Runtime> rt;
};

TEST_F(QualityRuntime, FollowsReadsWritesAndTheirFailures) {
    // The float's low word sits in the lower register: 0x0000 at 100 and 0x41AC at 101 make
    // 0x41AC0000, which is 21.5.
    store.setWord(0, 2, 100, 0x0000);
    store.setWord(0, 2, 101, 0x41AC);  // 21.5
    EXPECT_EQ(quality(0), Quality::neverRead);
    steps(4);
    EXPECT_EQ(quality(0), Quality::good);
    EXPECT_EQ(rt->formatted(rt->config().variables[0]), "21.5");
    clock.now += 2000;  // past maxAgeMs without a read
    // No step has run since the clock moved, so staleness comes from the age at the time of
    // asking: 2000 ms against a maxAgeMs of 1000.
    EXPECT_EQ(quality(0), Quality::stale);
    EXPECT_GE(rt->quality(rt->config().variables[0]).ageMs, 2000);
    steps(2);
    EXPECT_EQ(quality(0), Quality::good);

    Quality pending;
    WriteReport written = write("30.5", &pending);
    EXPECT_EQ(pending, Quality::writePending);
    EXPECT_EQ(written.state, WriteReport::State::written) << qPrintable(written.text);
    // 30.5 is 0x41F40000. Its low word is zero, as it was for 21.5, so only register 101 shows the
    // change.
    EXPECT_EQ(store.word(0, 2, 101), 0x41F4);
    EXPECT_NE(quality(0), Quality::writePending);

    transport->silent = true;
    WriteReport lost = write("40", &pending);
    EXPECT_EQ(pending, Quality::writePending);
    EXPECT_NE(lost.state, WriteReport::State::written) << qPrintable(lost.text);
    steps(4);
    EXPECT_EQ(quality(0), Quality::failed);  // the local copy shows 40, the controller has 30.5
    EXPECT_EQ(quality(1), Quality::stale);   // read once, failed since
    transport->silent = false;
    steps(4);
    EXPECT_EQ(quality(0), Quality::good);
    EXPECT_EQ(rt->formatted(rt->config().variables[0]), "30.5");  // read back from the controller
}

}  // namespace
