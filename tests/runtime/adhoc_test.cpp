// SPDX-License-Identifier: Apache-2.0
#include "adhoc.h"
#include "library_info.h"

#include <QtCore/QTemporaryFile>

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// An argument reads TYPE:ADDRESS, optionally followed by a count and then a format. The whole
// argument becomes the variable's name, and the count is 1 when left out. A float32 counts
// registers, so its count of 2 holds one value.
TEST(AdHocTest, ArgumentsBecomeVariables) {
    AdHocTarget t;
    t.host = "10.0.0.9";
    t.port = 5010;
    t.udp = true;
    t.frameFormat = 1;
    t.station = 3;
    HostConfig c;
    QString error;
    ASSERT_TRUE(adHocConfig(t, {"6:300:10", "2:5000:16", "4:1F", "7:0:2:float32"}, &c, &error)) << qPrintable(error);
    EXPECT_EQ(c.host, "10.0.0.9");
    EXPECT_EQ(c.port, 5010);
    EXPECT_EQ(c.transport, TransportKind::udp);
    EXPECT_EQ(c.frameFormat, 1);
    EXPECT_EQ(c.defaultStation, 3);
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(c.variables.size(), 4);
    EXPECT_EQ(c.variables[0].name, "6:300:10");
    EXPECT_EQ(c.variables[0].count, 10);
    EXPECT_EQ(c.variables[1].regType, 2);
    EXPECT_EQ(c.variables[1].address, "5000");
    EXPECT_EQ(c.variables[2].count, 1);
    EXPECT_EQ(c.variables[3].format.type, DataFormat::float32);
    EXPECT_EQ(c.variables[3].count, 2);
}

// Whether an address is valid depends on the type: 1A is refused for type 6, while the test above
// accepts 1F for type 4. Three registers cannot hold whole int32 values of two registers each.
TEST(AdHocTest, RefusesWithTheArgumentAndTheReason) {
    struct {
        QStringList given;
        const char *error;
    } cases[] = {
        {{}, "no variables"},
        {{"6-300"}, "\"6-300\": expected TYPE:ADDRESS"},
        {{"6:300:0"}, "6:300:0: count: must be an integer"},
        {{"9:300"}, "9:300: type: must be an integer 0..7"},
        {{"6:1A"}, "6:1A: address: \"1A\" is not an address of type 6"},
        {{"6:1:3:int32"}, "6:1:3:int32: count: 3 registers"},
        {{"6:1", "6:1"}, "6:1: given twice"},
    };
    for (const auto &c : cases) {
        HostConfig out;
        QString error;
        EXPECT_FALSE(adHocConfig(AdHocTarget(), c.given, &out, &error)) << c.error;
        // The message must begin with the argument at fault, so a user who gave several can tell
        // which one was refused.
        EXPECT_TRUE(error.startsWith(c.error)) << qPrintable(error);
    }
}

TEST(LibraryInfoTest, ReadsTheDriversSoname) {
    std::string error;
    // The expected name is the one recorded inside the ELF file, which need not match the name of
    // the file.
    EXPECT_EQ(elfSoname(TARVIK_DRIVER_FILE, &error), "libtarvik.so.1") << error;
}

TEST(LibraryInfoTest, RefusesWhatIsNoSharedObject) {
    QTemporaryFile f;
    ASSERT_TRUE(f.open());
    QFile self(TARVIK_DRIVER_FILE);
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));
    QByteArray head = self.read(100);  // an ELF header whose section table is beyond the end
    f.write(head);
    // elfSoname gets a path and reads the file on its own, so buffered bytes must be written out
    // before the call.
    f.flush();
    std::string error;
    EXPECT_EQ(elfSoname(f.fileName().toStdString(), &error), "");
    EXPECT_FALSE(error.empty());
    // Without clearing, the message of the first refusal would satisfy the next check for a
    // non-empty error.
    error.clear();
    EXPECT_EQ(elfSoname("/nonexistent/libx.so", &error), "");
    EXPECT_FALSE(error.empty());
    // Truncating removes the copied ELF header, so the script line becomes the entire file and the
    // refusal is about the file type.
    f.resize(0);
    f.write("#!/bin/sh\n");
    f.flush();
    EXPECT_EQ(elfSoname(f.fileName().toStdString(), &error), "");
    EXPECT_EQ(error, "not an ELF file");
}

}  // namespace
