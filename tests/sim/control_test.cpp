// SPDX-License-Identifier: Apache-2.0
// tarvik-sim --control commands: each answers one line, a refusal names
// what is wrong and changes nothing.
#include "control.h"

#include <gtest/gtest.h>

using namespace tarvik::sim;

namespace {

TEST(SimControl, CommandsReadAndSetRegistersAndFaults)
{
    Simulator sim(Options{});
    Faults start;
    start.delayMs = 5;
    Control control(sim, start);
    const struct {
        const char *line, *reply;
    } steps[] = {
        {"set 0 2 65533 1500 -1 0xBEEF", "ok"},
        {"get 0 2 65533 3", "ok 1500 65535 48879"},
        {"get 1 2 65533 1", "ok 0"},  // stations are apart
        {"setbits 0 0 805 1011", "ok"},
        {"get 0 0 50 1", "ok 416"},  // bits 5, 7 and 8 of word 50
        {"bits 0 0 804 6", "ok 010110"},
        {R"(load {"registers": [{"station": 2, "area": 3, "start": 9, "words": [7, 8]}]})", "ok"},
        {"get 2 3 9 2", "ok 7 8"},
        {"faults drop=0.25 seed=9", "ok drop=0.25 delay=5 truncate=0 garbage=0 wrong-length=0 close-every=0 duplicate=0 duplicate-delay=0 seed=9"},
        // A refused switch leaves all of them as they were.
        {"faults truncate=0.5 drop=2", "error drop: '2' is not a number 0..1"},
        {"faults", "ok drop=0.25 delay=5 truncate=0 garbage=0 wrong-length=0 close-every=0 duplicate=0 duplicate-delay=0 seed=9"},
        {"faults duplicate=0.01 duplicate-delay=0.5",
         "ok drop=0.25 delay=5 truncate=0 garbage=0 wrong-length=0 close-every=0 duplicate=0.01 duplicate-delay=0.5 seed=9"},
        {"faults drop", "error 'drop' is not NAME=VALUE"},
        {"faults speed=1", "error unknown fault 'speed'"},
        {"set 0 2 65535 1 2", "error words run past word 65535"},
        {"get 0 2 65535 2", "error count: '2' is not a whole number 1..1"},
        {"get 256 2 0 1", "error station: '256' is not a whole number 0..255"},
        {"get 0 4 0 1", "error area: '4' is not a whole number 0..3"},
        {"set 0 2 0 65536", "error word: '65536' is not a whole number -32768..65535"},
        {"set 0 2 0", "error missing word"},
        {"get 0 2", "error missing start"},
        {"setbits 0 0 0 12", "error bits: only 0 and 1"},
        {"bits 0 0 1048575 2", "error bits run past the end of the area"},
        {R"(load {"registers": [{"station": 0, "area": 2, "start": 0, "words": [1]}, {"x": 1}]})",
         "error registers[1]: unknown field \"x\""},
        {"get 0 2 0 1", "ok 0"},  // the refused scenario set nothing
        {"reboot", "error unknown command 'reboot'"},
        {"", "error empty command"},
    };
    for (const auto &s : steps) EXPECT_EQ(control.handle(s.line), s.reply) << s.line;
    EXPECT_EQ(control.handle("stats").rfind("ok requests=0 replies=0 ", 0), 0u);
}

}  // namespace
