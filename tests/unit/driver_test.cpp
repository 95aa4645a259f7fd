// SPDX-License-Identifier: Apache-2.0
#include "fixture.h"

#include <cstring>

namespace {

TEST(DriverObject, StartsEmptyWithAZeroImage) {
    auto owner = std::make_unique<Tarvik>();  // the exported class, as the library makes its own
    tarvik::DriverState *t = &tarvik::stateOf(*owner);
    EXPECT_EQ(t->comInfo, nullptr);
    EXPECT_EQ(t->itemCallback, nullptr);
    EXPECT_EQ(t->failCallback, nullptr);
    EXPECT_EQ(t->result.sourceList, 100);
    EXPECT_EQ(t->result.currentItem.status, 0);
    EXPECT_TRUE(t->cyclicReadList.isEmpty() && t->writeList.isEmpty() && t->onceReadList.isEmpty());
    EXPECT_TRUE(t->packetQueue.isEmpty() && t->blockCache.isEmpty());
    EXPECT_EQ(t->writeStreak + t->onceReadStreak + t->cycleCount + t->commFailed, 0);
    static const RegisterImage zero{};
    EXPECT_EQ(std::memcmp(&t->image, &zero, sizeof zero), 0);
}

TEST(DriverObject, SetComInfoForcesTwoWordsAndLeavesTheRest) {
    auto t = std::make_unique<tarvik::DriverState>();
    ComInfo info;
    for (int i = 0; i < 19; ++i) info.word[i] = 1000 + i;
    tarvik::setComInfo(*t, &info);
    EXPECT_EQ(t->comInfo, &info);
    for (int i = 0; i < 19; ++i) {
        const int expected = i == W::forcedEight ? 8 : i == W::forcedZero ? 0 : 1000 + i;
        EXPECT_EQ(info.word[i], expected) << "word " << i;
    }
}

int itemCalls, failCalls;
void itemA(int, int, int, int) { ++itemCalls; }
void itemB(int, int, int, int) { itemCalls += 100; }
void failA(QList<VarItem>, int, int) { ++failCalls; }

TEST(DriverObject, ASecondRegistrationReplacesBothCallbacks) {
    Driver d;
    tarvik::registerCallbacks(*d, itemA, failA);
    tarvik::registerCallbacks(*d, itemB, nullptr);
    EXPECT_EQ(d->itemCallback, &itemB);
    EXPECT_EQ(d->failCallback, nullptr);
}

TEST(DriverObject, FlashLocalRegisterChangesNothingElse) {
    Driver d;
    d->image.area[0][3] = 7;
    tarvik::flashLocalRegister(*d, 1, 2, 3);
    QByteArray out;
    const QString text = QStringLiteral("3");
    EXPECT_EQ(tarvik::getRegisterData(*d, 4, &text, 0, &out, 1), 1);
    EXPECT_EQ(out, bytes({7, 0}));
}

// Before the host hands over its configuration nothing may crash and
// nothing changes.
TEST(DriverObject, EveryOperationIsANoOpBeforeSetComInfo) {
    auto t = std::make_unique<tarvik::DriverState>();
    HostVars vars;
    vars.add(4, "0", 10);
    VarItem item = readItem(6, 0, 1);
    item.addressText = QStringLiteral("0");
    QString text = QStringLiteral("0");
    QByteArray out = bytes({9}), values = bytes({1, 2});
    EXPECT_EQ(tarvik::reCreatReadVarList(*t, &vars.list), 0);
    EXPECT_EQ(tarvik::addListOnceReadVar(*t, item, 0), 0);
    EXPECT_EQ(tarvik::getRegisterData(*t, 4, &text, 0, &out, 1), 0);
    EXPECT_EQ(tarvik::setRegisterData(*t, &text, 4, &text, 0, &values, 1, 0, 0), 0);
    EXPECT_EQ(tarvik::comCommunication(*t), nullptr);
    EXPECT_EQ(tarvik::dataCom(*t, &values, 2), &t->result);
    EXPECT_EQ(out, bytes({9}));
    EXPECT_TRUE(t->cyclicReadList.isEmpty() && t->onceReadList.isEmpty() && t->writeList.isEmpty());
    EXPECT_EQ(t->image.area[0][0], 0);
}

}  // namespace
