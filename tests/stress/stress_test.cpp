// SPDX-License-Identifier: Apache-2.0
// Many host threads against one driver object while the communication loop
// runs, answered in-process by the simulator's request handling.
//
// One thread runs ComCommunication/DataCom; others read values, write
// values (queued, writeMode 2), queue one-shot reads and rebuild the cyclic
// read list. Every loop is bounded, so a deadlock shows as a hang of this
// test (ctest's time-out), and a race as a ThreadSanitizer report in the
// ThreadSanitizer build. At the end, after the writers have stopped and the
// controller's registers have changed under the driver, a few quiet cycles
// must bring every cyclic variable in the local store back in line with the
// controller.
#include "driver/driver.h"
#include "image/image.h"
#include "vars/address.h"
#include "vars/lists.h"

#include "tarvik/sim/simulator.h"

#include <QtCore/QMutexLocker>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sim = tarvik::sim;
namespace W = tarvik::ComInfoWord;

namespace {

// Scales every thread's work; TARVIK_STRESS_ROUNDS overrides it (valgrind
// runs a short version).
int rounds() {
    const char *env = std::getenv("TARVIK_STRESS_ROUNDS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 400;
}

struct Var {
    int regType;
    const char *address;
    int count;  // bits for codes 0..3, words otherwise
    int station;
    int area() const { return regType % 4; }
};

struct Mode {
    const char *name;
    int frameFormat;
    bool multiStation;
};
std::ostream &operator<<(std::ostream &os, const Mode &m) { return os << m.name; }

// Host variable records for one rebuild.
struct HostVars {
    std::vector<std::unique_ptr<HostVarEntry>> owned;
    QList<HostVarEntry *> list;
    void add(const Var &v) {
        auto e = std::make_unique<HostVarEntry>();
        e->regType = uint8_t(v.regType);
        e->station = uint8_t(v.station);
        e->addressText = QString::fromLatin1(v.address);
        e->label = QStringLiteral("stress");
        e->count = v.count;
        list.append(e.get());
        owned.push_back(std::move(e));
    }
};

struct Tally {
    std::atomic<int> onceGood{0}, onceAbandoned{0}, failures{0};
};
Tally *tally = nullptr;  // the running test's counters, for the callbacks

void onItem(int, int, int, int result) {
    (result == 1 ? tally->onceGood : tally->onceAbandoned).fetch_add(1);
}
void onFail(QList<VarItem>, int, int) { tally->failures.fetch_add(1); }

class Stress : public ::testing::TestWithParam<Mode> {
protected:
    std::unique_ptr<tarvik::DriverState> t = std::make_unique<tarvik::DriverState>();
    ComInfo info{};
    sim::RegisterStore store;
    Tally counts;
    int badStatuses = 0;  // communication thread only

    // The variables every rebuild keeps; the extras come and go.
    std::vector<Var> core, extra;

    void SetUp() override {
        const Mode m = GetParam();
        info.word[W::maxBlockWords] = 32;
        info.word[W::retryLimit] = 3;
        info.word[W::writeMode] = 2;
        info.word[W::frameFormat] = m.frameFormat;
        info.word[W::multiStation] = m.multiStation ? 1 : 0;
        tarvik::setComInfo(*t, &info);
        tally = &counts;
        tarvik::registerCallbacks(*t, onItem, onFail);

        // Bits of words 5 and 6 of area 2 for every station: both stores
        // keep a bit-view word as the controller holds it.
        const int s1 = m.multiStation ? 1 : 0, s2 = m.multiStation ? 2 : 0;
        core = {{6, "100", 40, s1}, {4, "200", 20, s1}, {7, "3000", 70, s1}, {2, "50", 32, s1}};
        if (m.multiStation) {
            core.push_back({6, "100", 40, s2});
            core.push_back({5, "10", 8, s2});
            core.push_back({2, "50", 32, s2});
        }
        extra = {{5, "0", 10, s1}, {6, "1000", 16, s2}, {7, "3060", 30, s1}};
        rebuild(true);
    }

    void TearDown() override { tally = nullptr; }

    void rebuild(bool withExtra) {
        HostVars vars;
        for (const Var &v : core) vars.add(v);
        if (withExtra)
            for (const Var &v : extra) vars.add(v);
        tarvik::reCreatReadVarList(*t, &vars.list);
    }

    // One request and its reply, answered by the simulator.
    bool exchange() {
        RequestPacket *p = tarvik::comCommunication(*t);
        if (!p) return false;
        const sim::Format format = GetParam().frameFormat ? sim::Format::B : sim::Format::A;
        const auto *f = reinterpret_cast<const uint8_t *>(p->frame.constData());
        const sim::Outcome out = sim::handleRequest(store, f, size_t(p->frame.size()), format, 0);
        const QByteArray reply(reinterpret_cast<const char *>(out.reply.data()), int(out.reply.size()));
        const ResultRecord *r = tarvik::dataCom(*t, &reply, out.answered ? reply.size() : 0);
        if (r->currentItem.status != tarvik::StatusCode::good) ++badStatuses;
        return true;
    }

    // A fixed share of the bounded workers' time, so none can spin forever.
    void communicateUntil(const std::atomic<int> &workersLeft) {
        long idle = 0;
        for (long i = 0; workersLeft.load() > 0 && i < 50'000'000; ++i) {
            if (!exchange()) {
                ++idle;
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(workersLeft.load(), 0) << "the communication loop hit its bound";
        (void)idle;
    }

    int pendingLists() {
        QMutexLocker lock(&t->listMutex);
        return t->writeList.size() + t->onceReadList.size();
    }

    QByteArray get(const Var &v) {
        QByteArray out;
        const QString address = QString::fromLatin1(v.address);
        EXPECT_EQ(tarvik::getRegisterData(*t, v.regType, &address, v.station, &out, v.count), 1);
        return out;
    }

    // What the controller holds for a variable, in GetRegisterData's layout.
    QByteArray controller(const Var &v) {
        const int start = tarvik::parseAddress(unsigned(v.regType), QString::fromLatin1(v.address));
        QByteArray out;
        if (v.regType <= 3) {
            for (int i = 0; i < v.count; ++i) out.append(char(store.bit(v.station, v.area(), start + i) ? 1 : 0));
        } else {
            std::vector<uint16_t> words(size_t(v.count));
            store.readWords(v.station, v.area(), start, v.count, words.data());
            for (uint16_t w : words) out.append(char(w & 0xFF)).append(char(w >> 8));
        }
        return out;
    }
};

TEST_P(Stress, ConcurrentHostCallsKeepTheStoreInStepWithTheController) {
    const int n = rounds();
    const bool multi = GetParam().multiStation;
    std::atomic<int> workersLeft{0};
    std::vector<std::thread> workers;
    auto spawn = [&](auto body) {
        workersLeft.fetch_add(1);
        workers.emplace_back([&workersLeft, body]() mutable {
            body();
            workersLeft.fetch_sub(1);
        });
    };

    std::vector<Var> readable = core;
    readable.insert(readable.end(), extra.begin(), extra.end());
    for (int r = 0; r < 2; ++r) {
        spawn([this, r, n, readable] {
            std::mt19937 rng(100 + r);
            for (int i = 0; i < 8 * n; ++i) {
                const Var &v = readable[rng() % readable.size()];
                const QByteArray out = get(v);
                // Each read gives exactly one byte per bit or two per word.
                EXPECT_EQ(out.size(), v.regType <= 3 ? v.count : 2 * v.count);
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        spawn([this, w, n, multi] {
            std::mt19937 rng(200 + w);
            const int station = multi ? 1 + w : 0;
            for (int i = 0; i < n; ++i) {
                const QString label = QStringLiteral("writer");
                QByteArray values;
                const int words = 1 + int(rng() % 40);
                for (int k = 0; k < 2 * words; ++k) values.append(char(rng()));
                // Words across the cyclic blocks of areas 2 and 3, and bits
                // of words 5 and 6 of area 2.
                if (i % 3 == 2) {
                    const QString bit = QString::number(5 + rng() % 2) + QString::number(rng() % 16, 16);
                    const QByteArray one(1, char(rng() % 2));
                    tarvik::setRegisterData(*t, &label, 2, &bit, station, &one, 1, 1, w);
                } else {
                    const int regType = i % 3 == 0 ? 6 : 7;
                    const QString at = QString::number((regType == 6 ? 90 : 2990) + int(rng() % 80));
                    tarvik::setRegisterData(*t, &label, regType, &at, station, &values, words, 1, w);
                }
            }
        });
    }
    spawn([this, n, multi] {
        std::mt19937 rng(300);
        for (int i = 0; i < n; ++i) {
            VarItem item;
            item.requestKind = 2;
            item.requestId = int(rng() % 8);
            item.regType = 4 + int(rng() % 4);
            item.addressText = QString::number(int(rng() % 4000));
            item.count = 1 + int(rng() % 50);
            item.station = multi ? 1 + int(rng() % 2) : 0;
            tarvik::addListOnceReadVar(*t, item, 0);
        }
    });
    spawn([this, n] {
        for (int i = 0; i < n / 10 + 1; ++i) {
            rebuild(i % 2 == 0);
            std::this_thread::yield();
        }
    });

    communicateUntil(workersLeft);
    for (std::thread &th : workers) th.join();

    // Quiet: drain what the workers queued, with nothing else going on.
    for (int i = 0; i < 100000 && pendingLists() > 0; ++i) exchange();
    ASSERT_EQ(pendingLists(), 0);

    // The controller changes under the driver; the cyclic reads must carry
    // the new values into the local store.
    std::mt19937 rng(400);
    for (const Var &v : core) {
        const int start = tarvik::parseAddress(unsigned(v.regType), QString::fromLatin1(v.address));
        if (v.regType <= 3) {
            for (int i = 0; i < v.count; ++i) store.setBit(v.station, v.area(), start + i, rng() & 1);
        } else {
            for (int i = 0; i < v.count; ++i) store.setWord(v.station, v.area(), start + i, uint16_t(rng()));
        }
    }
    const int blocks = t->cyclicReadList.size();
    ASSERT_GT(blocks, 0);
    for (int i = 0; i < 3 * blocks; ++i) ASSERT_TRUE(exchange());

    for (const Var &v : core) EXPECT_EQ(get(v), controller(v)) << "variable at " << v.address << ", type "
                                                               << v.regType << ", station " << v.station;
    // The simulator answers every request the driver builds.
    EXPECT_EQ(badStatuses, 0);
    EXPECT_EQ(counts.failures.load(), 0);
    EXPECT_EQ(counts.onceAbandoned.load(), 0);
    EXPECT_GT(counts.onceGood.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Stress,
                         ::testing::Values(Mode{"FormatAOneStation", 0, false}, Mode{"FormatBStations", 1, true}),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

}  // namespace
