// SPDX-License-Identifier: Apache-2.0
// One request through the library's half of the communication loop:
// comCommunication builds (or hands back) the frame, dataCom checks the
// reply, stores its data and finishes the item. Beside each, in the same
// run, the floor it is judged against: copying the same reply bytes into
// an image array.
#include "fixture.h"
#include "summary.h"

#include <cstring>
#include <vector>

namespace {

using namespace tarvik::bench;

constexpr int kReadWords = 100;
constexpr int kStation = 3;
constexpr int kWriteBatch = 1000;  // writes queued per refill, outside the timing

QByteArray replyOf(int length) {
    QByteArray reply(length, '\0');
    for (int i = 0; i < length; ++i) reply[i] = char(i * 37 + 11);
    return reply;
}

// A 100-word cyclic read, answered with a good reply every time.
void readLoop(benchmark::State &state, int multiStation, int frameFormat) {
    Driver d(multiStation, frameFormat);
    HostVarEntry var;
    var.regType = 4;
    var.station = kStation;
    var.addressText = QStringLiteral("100");
    var.count = kReadWords;
    QList<HostVarEntry *> vars{&var};
    tarvik::reCreatReadVarList(*d, &vars);
    const QByteArray reply = replyOf(30 + 2 * kReadWords);
    for (auto _ : state) {
        RequestPacket *p = tarvik::comCommunication(*d);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(tarvik::dataCom(*d, &reply, reply.size()));
    }
    if (d.t->result.currentItem.status != tarvik::StatusCode::good) state.SkipWithError("reply not accepted");
    state.SetBytesProcessed(state.iterations() * reply.size());
}

// A one-word write, acknowledged every time. The write list is refilled
// with the timer stopped, so only the loop is measured.
void writeLoop(benchmark::State &state, int multiStation, int frameFormat) {
    Driver d(multiStation, frameFormat);
    VarItem item;
    item.isWrite = 1;
    item.regType = 4;
    item.startAddress = 200;
    item.count = 1;
    item.station = kStation;
    item.addressText = QStringLiteral("C8");
    item.data = QByteArray("\x34\x12", 2);
    const QByteArray ack = replyOf(20);
    int queued = 0;
    for (auto _ : state) {
        if (queued == 0) {
            state.PauseTiming();
            for (int i = 0; i < kWriteBatch; ++i) tarvik::addListWriteVar(*d, item, 1);
            queued = kWriteBatch;
            state.ResumeTiming();
        }
        // After five writes in a row the scheduler yields once (null).
        RequestPacket *p = tarvik::comCommunication(*d);
        if (!p) p = tarvik::comCommunication(*d);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(tarvik::dataCom(*d, &ack, ack.size()));
        --queued;
    }
    if (d.t->result.currentItem.status != tarvik::StatusCode::good) state.SkipWithError("write not acknowledged");
}

// One-word cyclic blocks that never merge, every reply good: the cost of a
// cycle should not grow with the number of blocks.
void cyclicLoop(benchmark::State &state) {
    Driver d;
    d.info.word[W::maxBlockWords] = 1;
    const int blocks = int(state.range(0));
    std::vector<HostVarEntry> vars(static_cast<size_t>(blocks));
    QList<HostVarEntry *> list;
    for (int i = 0; i < blocks; ++i) {
        vars[size_t(i)].regType = 6;
        vars[size_t(i)].addressText = QString::number(2 * i);
        vars[size_t(i)].count = 1;
        list.append(&vars[size_t(i)]);
    }
    tarvik::reCreatReadVarList(*d, &list);
    const QByteArray reply = replyOf(32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvik::comCommunication(*d));
        benchmark::DoNotOptimize(tarvik::dataCom(*d, &reply, reply.size()));
    }
    if (d.t->result.currentItem.status != tarvik::StatusCode::good) state.SkipWithError("reply not accepted");
}

// The floor: the reply's bytes copied into an image area.
void copyFloor(benchmark::State &state, int length) {
    Driver d;
    const QByteArray reply = replyOf(length);
    auto *area = reinterpret_cast<char *>(d.t->image.area[0]) + 200;
    for (auto _ : state) {
        std::memcpy(area, reply.constData(), size_t(reply.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * length);
}

void BM_Loop_Read100_A_Single(benchmark::State &s) { readLoop(s, 0, 0); }
void BM_Loop_Read100_B_Single(benchmark::State &s) { readLoop(s, 0, 1); }
void BM_Loop_Read100_A_Multi(benchmark::State &s) { readLoop(s, 1, 0); }
void BM_Loop_Read100_B_Multi(benchmark::State &s) { readLoop(s, 1, 1); }
void BM_Loop_Write1_A_Single(benchmark::State &s) { writeLoop(s, 0, 0); }
void BM_Loop_Write1_B_Single(benchmark::State &s) { writeLoop(s, 0, 1); }
void BM_Loop_Write1_A_Multi(benchmark::State &s) { writeLoop(s, 1, 0); }
void BM_Loop_Write1_B_Multi(benchmark::State &s) { writeLoop(s, 1, 1); }
void BM_Loop_Cyclic(benchmark::State &s) { cyclicLoop(s); }
void BM_Copy_ReadReply(benchmark::State &s) { copyFloor(s, 30 + 2 * kReadWords); }
void BM_Copy_WriteReply(benchmark::State &s) { copyFloor(s, 20); }

BENCHMARK(BM_Copy_ReadReply);
BENCHMARK(BM_Loop_Read100_A_Single);
BENCHMARK(BM_Loop_Read100_B_Single);
BENCHMARK(BM_Loop_Read100_A_Multi);
BENCHMARK(BM_Loop_Read100_B_Multi);
BENCHMARK(BM_Copy_WriteReply);
BENCHMARK(BM_Loop_Write1_A_Single);
BENCHMARK(BM_Loop_Write1_B_Single);
BENCHMARK(BM_Loop_Write1_A_Multi);
BENCHMARK(BM_Loop_Write1_B_Multi);
BENCHMARK(BM_Loop_Cyclic)->Arg(1)->Arg(10000);

void summarise(const Results &r) {
    struct Line {
        const char *name, *label, *size, *floor;
    };
    const Line lines[] = {
        {"BM_Copy_ReadReply", "memcpy of the read reply", "230 B", nullptr},
        {"BM_Loop_Read100_A_Single", "loop read, format A, single-station", "100 words", "BM_Copy_ReadReply"},
        {"BM_Loop_Read100_B_Single", "loop read, format B, single-station", "100 words", "BM_Copy_ReadReply"},
        {"BM_Loop_Read100_A_Multi", "loop read, format A, multi-station", "100 words", "BM_Copy_ReadReply"},
        {"BM_Loop_Read100_B_Multi", "loop read, format B, multi-station", "100 words", "BM_Copy_ReadReply"},
        {"BM_Copy_WriteReply", "memcpy of the write reply", "20 B", nullptr},
        {"BM_Loop_Write1_A_Single", "loop write, format A, single-station", "1 word", "BM_Copy_WriteReply"},
        {"BM_Loop_Write1_B_Single", "loop write, format B, single-station", "1 word", "BM_Copy_WriteReply"},
        {"BM_Loop_Write1_A_Multi", "loop write, format A, multi-station", "1 word", "BM_Copy_WriteReply"},
        {"BM_Loop_Write1_B_Multi", "loop write, format B, multi-station", "1 word", "BM_Copy_WriteReply"},
    };
    for (const Line &l : lines) {
        const double ns = r.ns(l.name);
        row(l.label, l.size, ns, l.floor ? times(ns / r.ns(l.floor)) + " vs memcpy" : "floor");
    }
    const double one = r.ns("BM_Loop_Cyclic/1"), many = r.ns("BM_Loop_Cyclic/10000");
    row("loop read, one-word cyclic blocks", "1 block", one, "-");
    row("loop read, one-word cyclic blocks", "10,000 blocks", many, times(many / one) + " vs 1 block (goal <= 1.2x)");
}

}  // namespace

int main(int argc, char **argv) { return runAll(argc, argv, summarise); }
