// SPDX-License-Identifier: Apache-2.0
// The runtime against a driver of stubs: what it keeps stays bounded.
#include "runtime.h"

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// Drives a Runtime whose driver is a set of stub lambdas and checks that its log of driver
// callbacks stays bounded. The RegistCallBackFuncIntf stub stores the two callbacks the runtime
// hands over in these globals, and the test then calls them directly, as the driver would. Both
// are null until then, so the calls have to come after setUp.
ItemCallback g_item = nullptr;
FailCallback g_fail = nullptr;

class NoTransport : public Transport {
public:
    bool open(int, std::string *) override { return false; }
    void close() override {}
    bool isOpen() const override { return false; }
    bool isStream() const override { return true; }
    bool send(const uint8_t *, size_t) override { return false; }
    void receive(std::vector<uint8_t> *, size_t, int, bool *lost) override { *lost = true; }
    size_t discardWaiting() override { return 0; }
};

TEST(RuntimeTest, TheCallbackLogKeepsTheLatestOnly) {
    DriverApi api;
    api.SetComInfo = [](ComInfo *) {};
    api.RegistCallBackFuncIntf = [](ItemCallback item, FailCallback fail) {
        g_item = item;
        g_fail = fail;
    };
    api.PLCAddressChangeIntef = [](unsigned, QString *) { return 0; };
    api.ReCreatReadVarList = [](QList<HostVarEntry *> *) { return 0; };
    api.AddListOnceReadVar = [](VarItem *, int) { return 0; };
    api.ComCommunication = []() -> RequestPacket * { return nullptr; };
    HostConfig cfg;
    VariableConfig v;
    v.name = "v";
    v.address = "0";
    cfg.variables = {v};
    Runtime rt(api, cfg, std::make_unique<NoTransport>());
    QString error;
    ASSERT_TRUE(rt.setUp(&error)) << qPrintable(error);
    ASSERT_TRUE(g_item && g_fail);
    const int calls = int(Runtime::kCallbackLog) + 1000;
    // Even i logs an item with i as its request id, odd i a failure. The 1000 calls beyond the
    // log's size push out entries 0 to 999, so the oldest one left is 1000, an even i and thus an
    // item.
    for (int i = 0; i < calls; ++i) {
        if (i % 2) g_fail({}, 0, 1);
        else g_item(1, 0, i, 1);
    }
    auto events = rt.callbackEvents();
    ASSERT_EQ(events.size(), Runtime::kCallbackLog);
    EXPECT_EQ(rt.callbacksDropped(), 1000u);
    EXPECT_EQ(events.back().abandoned, true);   // the last call (odd i)
    EXPECT_EQ(events.front().requestId, 1000);  // the oldest kept
}

}  // namespace
