// SPDX-License-Identifier: Apache-2.0
// Register scenarios: what a file sets, what a dump gives back, and clear
// refusals that change nothing.
#include "scenario.h"

#include <gtest/gtest.h>

using namespace tarvik::sim;

namespace {

// Areas given as words and as bits land in the same registers, so both entry forms are checked
// through word().
TEST(SimScenario, LoadsWordsAndBitPatternsAndDumpsThemBack)
{
    RegisterStore store;
    QString error;
    // Three words from 65533 end exactly on 65535, the last address that fits; one more would be
    // refused as running past the end.
    ASSERT_TRUE(loadScenario(R"({"registers": [
        {"station": 3, "area": 2, "start": 65533, "words": [1, "0xBEEF", -1]},
        {"station": 0, "area": 0, "bit": 17, "bits": "1011"},
        {"station": 0, "area": 0, "bit": 0, "bits": "01"}
    ]})", store, &error)) << qPrintable(error);
    EXPECT_EQ(store.word(3, 2, 65533), 1);
    EXPECT_EQ(store.word(3, 2, 65534), 0xBEEF);
    // -1 is kept as its 16-bit two's complement.
    EXPECT_EQ(store.word(3, 2, 65535), 0xFFFF);
    // The leftmost character goes to the lowest bit, so "01" sets bit 1 only and the word is 2.
    EXPECT_EQ(store.word(0, 0, 0), 0b10);        // bits 0, 1 = "01"
    // Bit 17 is bit 1 of word 1 (17 = 16 + 1). The pattern fills bits 1 to 4 and sets 1, 3 and 4:
    // 2 + 8 + 16 = 26.
    EXPECT_EQ(store.word(0, 0, 1), 0b1101 << 1);  // bits 17.. = "1011"

    const QByteArray dump = dumpScenario(store);
    // The text is compared exactly, so order and layout count: station 0 comes first though it was
    // loaded last, and bit patterns return as decimal words.
    EXPECT_EQ(dump, "{\"registers\": [\n"
                    "  {\"area\":0,\"start\":0,\"station\":0,\"words\":[2,26]},\n"
                    "  {\"area\":2,\"start\":65533,\"station\":3,\"words\":[1,48879,65535]}\n"
                    "]}\n");
    RegisterStore again;
    ASSERT_TRUE(loadScenario(dump, again, &error)) << qPrintable(error);
    EXPECT_EQ(dumpScenario(again), dump);
    EXPECT_EQ(dumpScenario(RegisterStore()), "{\"registers\": [\n]}\n");
}

TEST(SimScenario, RefusesBadFilesNamingTheEntryAndChangesNothing)
{
    // The range cases sit on the edges: bit 1048575 is 65536 * 16 - 1, the last one, so a second
    // character has no place.
    const struct {
        const char *json;
        const char *message;
    } cases[] = {
        {"{\"registers\": [", "not JSON"},
        {"[]", "one field, \"registers\""},
        {R"({"registers": [], "extra": 1})", "one field"},
        {R"({"registers": [5]})", "registers[0]: must be an object"},
        {R"({"registers": [{"station": 256, "area": 0, "start": 0, "words": [1]}]})", "\"station\" must be"},
        {R"({"registers": [{"station": 0, "area": 4, "start": 0, "words": [1]}]})", "\"area\" must be"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 1.5, "words": [1]}]})", "\"start\" must be"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 65535, "words": [1, 2]}]})", "run past"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 0, "words": [65536]}]})", "words[0] must be"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 0, "words": ["0x12345"]}]})", "words[0] must be"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 0, "words": []}]})", "at least one word"},
        {R"({"registers": [{"station": 0, "area": 0, "bit": 0, "bits": "10x"}]})", "string of 0 and 1"},
        {R"({"registers": [{"station": 0, "area": 0, "bit": 1048575, "bits": "11"}]})", "run past"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 0, "words": [1], "bits": "1"}]})", "either"},
        {R"({"registers": [{"station": 0, "area": 0, "start": 0, "word": [1]}]})", "unknown field \"word\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        RegisterStore store;
        QString error;
        // A good entry before the bad one must not be applied either.
        QByteArray both = c.json;
        // The bad entry moves to index 1 here. The case expecting registers[0] has no "[{" and so
        // keeps its index.
        if (both.contains("[{")) both.replace("[{", "[{\"station\": 1, \"area\": 1, \"start\": 0, \"words\": [7]}, {");
        EXPECT_FALSE(loadScenario(both, store, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << qPrintable(error);
        // Station 1 appears only in the inserted entry, so a touch would mean it was applied
        // before the refusal.
        EXPECT_FALSE(store.touched(1));
    }
}

}  // namespace
