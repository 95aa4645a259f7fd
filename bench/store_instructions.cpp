// SPDX-License-Identifier: Apache-2.0
// A tiny driver program for counting instructions under callgrind
// (bench/callgrind.sh): it sets libtarvik.so up through the exported
// functions alone, then calls the one noinline function named after the
// scenario `kCalls` times. callgrind collects only inside that function
// (--toggle-collect), so its total divided by kCalls is the cost of one
// call, setup excluded.
//
//   store_instructions read10 ENTRIES   GetRegisterData of 10 words from a
//                                       block cache of ENTRIES words over
//                                       up to 16 stations
//   store_instructions cycle STATIONS FORMAT
//                                       one 100-word read cycle
//                                       (ComCommunication + DataCom), one
//                                       block per station; 0 stations: the
//                                       single-station image
#include <tarvik/tarvik.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace W = tarvik::ComInfoWord;

namespace {

constexpr int kCalls = 1000;
constexpr int kMaxStations = 16;  // a large cache is spread over this many stations
constexpr int kReadWords = 10;
constexpr int kCycleWords = 100;

ComInfo info{};

void configure(int multiStation, int frameFormat, int writeMode) {
    info.word[W::maxBlockWords] = 100;
    info.word[W::defaultStation] = 1;
    info.word[W::retryLimit] = 2;
    info.word[W::multiStation] = multiStation;
    info.word[W::frameFormat] = frameFormat;
    info.word[W::writeMode] = writeMode;
    SetComInfo(&info);
}

// Stations 1, 2, .. as many as a 65536-word area needs, up to 16.
int stationsFor(int entries) { return std::min(kMaxStations, std::max(1, entries / 62500)); }

// The first word of each station's range. A small cache lies high in the
// area, so that its address texts are as long as a large one's.
int baseFor(int entries) { return entries / stationsFor(entries) > 10000 ? 0 : 60000; }

// entries / stations words of area 2 in each station, written locally
// (writeMode 0), so every word has an entry.
void fillCache(int entries) {
    const int stations = stationsFor(entries), perStation = entries / stations;
    QByteArray values(2 * perStation, '\0');
    for (int i = 0; i < values.size(); ++i) values[i] = char(i * 31 + 7);
    QString label = QStringLiteral("fill"), at = QString::number(baseFor(entries));
    for (int s = 1; s <= stations; ++s) SetRegisterData(&label, 6, &at, s, &values, perStation, 0, 0);
}

struct Read {
    int station;
    QString address;
};

__attribute__((noinline)) int measureRead10(std::vector<Read> &reads, QByteArray &out) {
    int sum = 0;
    for (int i = 0; i < kCalls; ++i) {
        Read &r = reads[size_t(i)];
        sum += GetRegisterData(nullptr, 6, &r.address, r.station, &out, kReadWords);
    }
    return sum;
}

int read10(int entries) {
    configure(1, 0, 0);
    fillCache(entries);
    std::mt19937 rng(5);
    std::vector<Read> reads;
    const int stations = stationsFor(entries), perStation = entries / stations;
    for (int i = 0; i < kCalls; ++i)
        reads.push_back({1 + int(rng() % unsigned(stations)),
                         QString::number(baseFor(entries) + int(rng() % unsigned(perStation - kReadWords)))});
    QByteArray out(2 * kReadWords, '\0');
    return measureRead10(reads, out) == kCalls ? 0 : 1;
}

__attribute__((noinline)) int measureCycle(QByteArray &reply) {
    int good = 0;
    for (int i = 0; i < kCalls; ++i) {
        ComCommunication();
        good += DataCom(&reply, reply.size())->currentItem.status == tarvik::StatusCode::good;
    }
    return good;
}

int cycle(int stations, int frameFormat) {
    configure(stations > 0 ? 1 : 0, frameFormat, 2);
    std::vector<std::unique_ptr<HostVarEntry>> vars;
    QList<HostVarEntry *> list;
    for (int s = 1; s <= std::max(stations, 1); ++s) {
        vars.push_back(std::make_unique<HostVarEntry>());
        vars.back()->regType = 6;
        vars.back()->station = uint8_t(s);
        vars.back()->addressText = QStringLiteral("100");
        vars.back()->count = kCycleWords;
        list.append(vars.back().get());
    }
    ReCreatReadVarList(&list);
    const RequestPacket *p = ComCommunication();
    if (!p) return 1;
    QByteArray reply(p->replyLength, '\0');
    for (int i = 0; i < reply.size(); ++i) reply[i] = char(i * 37 + 11);
    DataCom(&reply, reply.size());  // the first cycle, outside the count
    return measureCycle(reply) == kCalls ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "read10") == 0 && std::atoi(argv[2]) >= 100 &&
        std::atoi(argv[2]) <= kMaxStations * tarvik::kAreaWords)
        return read10(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "cycle") == 0) return cycle(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: store_instructions read10 ENTRIES (100 .. 1048576) | cycle STATIONS FORMAT\n");
    return 2;
}
