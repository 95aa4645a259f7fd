// SPDX-License-Identifier: Apache-2.0
// The request loop over many blocks and the rebuild through the exported
// functions, for counting instructions under callgrind (bench/callgrind.sh;
// the 100-word read cycle is store_instructions'). Each measured stretch is
// one noinline function the script counts inside.
//   loop_instructions cyclic BLOCKS   kCalls cycles over BLOCKS one-word blocks
//   loop_instructions rebuild VARS    one rebuild of VARS host variables
#include "fixture.h"

#include <tarvik/tarvik.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace W = tarvik::ComInfoWord;
constexpr int kCalls = 1000;

ComInfo info{};

void setUp(int frameFormat, int maxBlockWords) {
    info.word[W::maxBlockWords] = maxBlockWords;
    info.word[W::defaultStation] = 1;
    info.word[W::retryLimit] = 2;
    info.word[W::writeMode] = 2;
    info.word[W::frameFormat] = frameFormat;
    SetComInfo(&info);
}

__attribute__((noinline)) int measureCycles(QByteArray &reply) {
    int good = 0;
    for (int i = 0; i < kCalls; ++i) {
        RequestPacket *p = ComCommunication();
        if (p && DataCom(&reply, reply.size())->currentItem.status == tarvik::StatusCode::good) ++good;
    }
    return good;
}

// `blocks` cyclic blocks of `words` words each, at addresses that do not
// merge; every reply is good.
int cycles(int blocks, int words) {
    setUp(0, words);
    std::vector<HostVarEntry> entries;
    entries.resize(size_t(blocks));
    QList<HostVarEntry *> vars;
    for (int i = 0; i < blocks; ++i) {
        entries[size_t(i)].regType = 6;
        entries[size_t(i)].addressText = QString::number(100 + i * (words + 1));
        entries[size_t(i)].count = words;
        vars.append(&entries[size_t(i)]);
    }
    ReCreatReadVarList(&vars);
    QByteArray reply(30 + 2 * words, '\x5A');
    for (int i = 0; i < blocks; ++i) {  // one pass outside the count
        ComCommunication();
        DataCom(&reply, reply.size());
    }
    return measureCycles(reply) == kCalls ? 0 : 1;
}

__attribute__((noinline)) int measureRebuild(QList<HostVarEntry *> *vars) { return ReCreatReadVarList(vars); }

int rebuild(int n) {
    setUp(0, 100);
    const tarvik::bench::HostVars vars(n, 1);
    QList<HostVarEntry *> list = vars.list;
    ReCreatReadVarList(&list);  // the list's storage as a running host has it
    return measureRebuild(&list) >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "cyclic") == 0) return cycles(std::atoi(argv[2]), 1);
    if (argc == 3 && std::strcmp(argv[1], "rebuild") == 0) return rebuild(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: loop_instructions cyclic BLOCKS | rebuild VARS\n");
    return 2;
}
