// SPDX-License-Identifier: Apache-2.0
// A host runtime in miniature, for checking the driver's binary interface.
//
// It knows the driver only as a host does: the exported function names,
// C calls with one stack slot per argument, and the byte offsets of the
// records that cross the boundary. Those records are declared here from
// the offsets alone, pinned by static_asserts, and the library is loaded
// with dlopen. A cyclic read, a word write, a bit write and two one-shot
// reads (one answered, one abandoned) then run through the exported
// functions, and every field the host reads back is checked at its offset.
//
// usage: tarvik_abi_host path/to/libtarvik.so
// Exit 0 when every check passed; each failed check prints one line.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Records, as a host declares them.

// A variable, read block, write or one-shot read: fifteen words on i386.
struct Item {
    int32_t requestKind = 0;
    int32_t requestId = 0;
    int32_t isWrite = 0;
    int32_t formatStamp = 0;
    int32_t configStamp = 0;
    int32_t status = 0;
    QString label;
    QString addressText;
    int32_t regType = 0;
    int32_t startAddress = 0;
    int32_t station = 0;
    int32_t count = 0;
    int32_t storeMark = 0;
    int32_t reserved = 0;
    QByteArray data;
};

// What DataCom returns: the finished item, then the list it came from.
struct Result {
    Item item;
    int32_t sourceList;
};

// What ComCommunication returns.
struct Packet {
    QByteArray frame;
    int32_t frameLength;
    int32_t replyLength;
    int32_t dataOffset;
    int32_t dataBytes;
    Item item;
};

// One variable of the cyclic set. Bytes 0 and 3..7 are the host's own.
struct VarEntry {
    uint8_t hostByte0 = 0xEE;
    uint8_t regType = 0;
    uint8_t station = 0;
    uint8_t hostBytes[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    QString addressText;
    QString label;
    int32_t count = 0;
};

// The configuration record: 19 words the driver knows, then more of the
// host's own, which the driver must leave alone.
enum : int {
    maxBlockWords = 4,
    defaultStation = 6,
    retryLimit = 7,
    retryCount = 8,
    multiStation = 9,
    forcedZero = 10,
    packetsExpected = 11,
    packetsAnswered = 12,
    forcedEight = 13,
    frameFormat = 14,
    configTag = 15,
    writeMode = 16,
    cycleDone = 17,
    notifyId = 18,
    driverWords = 19,
    hostWords = 24,
};
struct Config {
    int32_t word[hostWords];
};
constexpr int kHostOwned[] = {0, 1, 2, 3, 5, 19, 20, 21, 22, 23};

#if defined(__i386__)
static_assert(offsetof(Item, status) == 20 && offsetof(Item, label) == 24 && offsetof(Item, addressText) == 28 &&
                  offsetof(Item, regType) == 32 && offsetof(Item, startAddress) == 36 &&
                  offsetof(Item, station) == 40 && offsetof(Item, count) == 44 && offsetof(Item, storeMark) == 48 &&
                  offsetof(Item, reserved) == 52 && offsetof(Item, data) == 56 && sizeof(Item) == 60,
              "VarItem: fifteen 32-bit words");
static_assert(offsetof(Result, sourceList) == 60, "result record: sourceList after the item");
static_assert(offsetof(Packet, frameLength) == 4 && offsetof(Packet, replyLength) == 8 &&
                  offsetof(Packet, dataOffset) == 12 && offsetof(Packet, dataBytes) == 16 &&
                  offsetof(Packet, item) == 20,
              "RequestPacket");
static_assert(offsetof(VarEntry, regType) == 1 && offsetof(VarEntry, station) == 2 &&
                  offsetof(VarEntry, addressText) == 8 && offsetof(VarEntry, label) == 12 &&
                  offsetof(VarEntry, count) == 16,
              "HostVarEntry");
#elif defined(__x86_64__)
// The same fields in the same order, pointer-sized Qt values aligned.
static_assert(offsetof(Item, status) == 20 && offsetof(Item, label) == 24 && offsetof(Item, addressText) == 32 &&
                  offsetof(Item, regType) == 40 && offsetof(Item, count) == 52 && offsetof(Item, reserved) == 60 &&
                  offsetof(Item, data) == 64 && sizeof(Item) == 72,
              "VarItem on x86_64");
static_assert(offsetof(Result, sourceList) == 72, "result record on x86_64");
static_assert(offsetof(Packet, frameLength) == 8 && offsetof(Packet, dataBytes) == 20 && offsetof(Packet, item) == 24,
              "RequestPacket on x86_64");
static_assert(offsetof(VarEntry, addressText) == 8 && offsetof(VarEntry, label) == 16 &&
                  offsetof(VarEntry, count) == 24,
              "HostVarEntry on x86_64");
#else
#error "the ABI host knows the layouts of i386 and x86_64 only"
#endif

// ---------------------------------------------------------------------------
// The exported functions, all C calls whose caller pops the arguments.

using ItemCallback = void (*)(int notifyId, int requestKind, int requestId, int result);
using FailCallback = void (*)(QList<Item> items, int requestKind, int code);

struct Api {
    void (*SetComInfo)(Config *);
    void (*RegistCallBackFuncIntf)(ItemCallback, FailCallback);
    void (*FlashLocalRegister)(int, int, int);
    int (*QueryFinishFlag)();
    Packet *(*ComCommunication)();
    Result *(*DataCom)(QByteArray *, int);
    int (*PLCAddressChangeIntef)(unsigned int, QString *);
    int (*ReCreatReadVarList)(QList<VarEntry *> *);
    int (*AddListReadVar)(Item *);
    int (*AddListWriteVar)(Item *, int);
    int (*AddListOnceReadVar)(Item *, int);
    int (*GetRegisterData)(void *, int, QString *, int, QByteArray *, int);
    int (*SetRegisterData)(QString *, int, QString *, int, QByteArray *, int, int, int);
};

Api api;
Config cfg;

// What the callbacks received, in order.
struct ItemCall {
    int notifyId, requestKind, requestId, result;
};
struct FailCall {
    int items, requestKind, code;
};
std::vector<ItemCall> itemCalls;
std::vector<FailCall> failCalls;

void onItem(int notify, int requestKind, int requestId, int result) {
    itemCalls.push_back({notify, requestKind, requestId, result});
}
void onFail(QList<Item> items, int requestKind, int code) {
    failCalls.push_back({int(items.size()), requestKind, code});
}

// ---------------------------------------------------------------------------
// Checks: each failure prints its step, line and condition; a step stops at
// a failed REQUIRE because what follows depends on it.

const char *step = "load";
int checks = 0;
int failures = 0;

bool note(bool ok, int line, const char *what) {
    ++checks;
    if (!ok) {
        ++failures;
        std::printf("abi: FAIL [%s] line %d: %s\n", step, line, what);
    }
    return ok;
}
#define CHECK(cond) note(bool(cond), __LINE__, #cond)
#define REQUIRE(cond) \
    do {                                       \
        if (!CHECK(cond)) return;              \
    } while (0)

bool sameBytes(const QByteArray &got, const char *wantHex, int line) {
    const QByteArray want = QByteArray::fromHex(wantHex);
    if (note(got == want, line, "bytes as expected")) return true;
    std::printf("      got  %s\n      want %s\n", got.toHex(' ').constData(), want.toHex(' ').constData());
    return false;
}
#define CHECK_BYTES(got, hex) sameBytes(got, hex, __LINE__)

QByteArray fill(int n, char c) { return QByteArray(n, c); }

// A read reply: 30 bytes the driver does not examine, then the words.
QByteArray readReply(const std::vector<uint16_t> &words) {
    QByteArray r = fill(30, char(0xEE));
    for (uint16_t w : words) {
        r.append(char(w & 0xFF));
        r.append(char(w >> 8));
    }
    return r;
}

QByteArray registers(int regType, const char *address, int count) {
    QString text = QString::fromLatin1(address);
    QByteArray out;
    CHECK(api.GetRegisterData(nullptr, regType, &text, 0, &out, count) == 1);
    return out;
}

// The 20-byte header of every format A frame, with its length and code bytes.
#define HEADER(len, code) "007F00" len code "000710" "0000000000000000" "01000000"

// ---------------------------------------------------------------------------

void setUp() {
    step = "set-up";
    CHECK(api.QueryFinishFlag() == 1);
    for (int i = 0; i < hostWords; ++i) cfg.word[i] = 0x48000000 + i;
    cfg.word[maxBlockWords] = 100;
    cfg.word[defaultStation] = 1;
    cfg.word[retryLimit] = 2;
    cfg.word[retryCount] = 0;
    cfg.word[multiStation] = 0;
    cfg.word[frameFormat] = 0;
    cfg.word[configTag] = 7;
    cfg.word[writeMode] = 0;
    cfg.word[cycleDone] = 5;
    cfg.word[notifyId] = 0x55;
    api.SetComInfo(&cfg);
    CHECK(cfg.word[forcedEight] == 8);
    CHECK(cfg.word[forcedZero] == 0);
    api.RegistCallBackFuncIntf(onItem, onFail);
    api.FlashLocalRegister(11, 22, 33);
    CHECK(api.QueryFinishFlag() == 1);

    QString text = "100F";
    CHECK(api.PLCAddressChangeIntef(2, &text) == 1615);
    text = "1A";
    CHECK(api.PLCAddressChangeIntef(0, &text) == 26);
    text = "1G";
    CHECK(api.PLCAddressChangeIntef(0, &text) == -1);

    // Nothing has been sent: the result record is still the initial one.
    QByteArray none;
    const Result *r = api.DataCom(&none, 0);
    REQUIRE(r != nullptr);
    CHECK(r->item.status == 1);
    CHECK(r->sourceList == 100);
    CHECK(r->item.requestKind == 0 && r->item.requestId == 0 && r->item.count == 0);
    CHECK(r->item.label.isEmpty() && r->item.data.isEmpty());
}

// Two overlapping word variables of area 2 make one block of 100 words.
const char *const kCyclicFrame = HEADER("1A", "14") "03102C0100000000" "6400";

void cyclicRead() {
    step = "cyclic read";
    VarEntry a, b;
    a.regType = b.regType = 6;
    a.station = b.station = 3;  // single-station mode: the default station wins
    a.addressText = "300";
    a.label = "A";
    a.count = 60;
    b.addressText = "340";
    b.label = "B";
    b.count = 60;
    QList<VarEntry *> vars{&a, &b};
    CHECK(api.ReCreatReadVarList(&vars) == 0);
    CHECK(cfg.word[cycleDone] == 0);

    Packet *p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, kCyclicFrame);
    CHECK(p->frameLength == 30 && p->replyLength == 230 && p->dataOffset == 30 && p->dataBytes == 200);
    const Item &it = p->item;
    CHECK(it.requestKind == 0 && it.requestId == -1 && it.isWrite == 0);
    CHECK(it.formatStamp == 0 && it.configStamp == 7);
    CHECK(it.regType == 6 && it.startAddress == 300 && it.count == 100 && it.station == 1);
    CHECK(it.storeMark == 0 && it.reserved == 0 && it.data.isEmpty());
    CHECK(it.label == "A" && it.addressText == "300");
    CHECK(cfg.word[packetsExpected] == 1 && cfg.word[packetsAnswered] == 0);
    CHECK(api.ComCommunication() == p);  // still waiting for its reply

    std::vector<uint16_t> words;
    for (int i = 0; i < 100; ++i) words.push_back(uint16_t(0x1000 + i));
    QByteArray reply = readReply(words);
    const Result *r = api.DataCom(&reply, reply.size());
    REQUIRE(r != nullptr);
    CHECK(r->item.status == 1);
    CHECK(r->sourceList == 0);
    CHECK(r->item.regType == 6 && r->item.startAddress == 300 && r->item.count == 100);
    CHECK(r->item.requestId == -1 && r->item.label == "A" && r->item.data.isEmpty());
    CHECK(cfg.word[cycleDone] == 0);

    CHECK(registers(6, "300", 100) == reply.mid(30));
    // Word 301 holds 0x1001: bits 0 and 12 through the bit view of area 2.
    CHECK_BYTES(registers(2, "3010", 16), "01000000000000000000000001000000");

    // The second pass over the one block completes a cycle.
    p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, kCyclicFrame);
    r = api.DataCom(&reply, reply.size());
    CHECK(r->item.status == 1 && r->sourceList == 0);
    CHECK(cfg.word[cycleDone] == 1);
}

void wordWrite() {
    step = "word write";
    cfg.word[writeMode] = 2;
    QString label = "W", address = "10";
    QByteArray values = QByteArray::fromHex("34127856");
    CHECK(api.SetRegisterData(&label, 4, &address, 0, &values, 2, 3, 77) == 1);
    CHECK_BYTES(values, "34127856");

    Packet *p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, HEADER("1E", "15") "0110100000000000" "0200" "34127856");
    CHECK(p->frameLength == 34 && p->replyLength == 20 && p->dataOffset == 0 && p->dataBytes == 0);
    const Item &it = p->item;
    CHECK(it.requestKind == 3 && it.requestId == 77 && it.isWrite == 1 && it.configStamp == 7);
    CHECK(it.regType == 4 && it.startAddress == 16 && it.count == 2 && it.station == 1);
    CHECK(it.label == "W" && it.addressText == "10");
    CHECK_BYTES(it.data, "34127856");
    // Communication is good, so building the frame wrote the local copy.
    CHECK_BYTES(registers(4, "10", 2), "34127856");

    QByteArray ack = fill(20, 0);
    const Result *r = api.DataCom(&ack, ack.size());
    REQUIRE(r != nullptr);
    CHECK(r->item.status == 1 && r->sourceList == 1);
    CHECK(r->item.requestKind == 3 && r->item.requestId == 77 && r->item.isWrite == 1);
    CHECK(r->item.startAddress == 16 && r->item.data.isEmpty());
}

void bitWrite() {
    step = "bit write";
    QString label = "X", address = "505";  // word 50, bit 5: bit number 805
    QByteArray values = QByteArray::fromHex("01");
    CHECK(api.SetRegisterData(&label, 2, &address, 0, &values, 1, 0, 0) == 1);

    Packet *p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, HEADER("1C", "16") "0310320000000000" "DFFF" "2000");
    CHECK(p->frameLength == 32 && p->replyLength == 20 && p->dataOffset == 0 && p->dataBytes == 0);
    CHECK(p->item.regType == 2 && p->item.startAddress == 805 && p->item.count == 1 && p->item.isWrite == 1);
    CHECK_BYTES(registers(2, "505", 1), "01");

    QByteArray ack = fill(20, 0);
    const Result *r = api.DataCom(&ack, ack.size());
    REQUIRE(r != nullptr);
    CHECK(r->item.status == 1 && r->sourceList == 1 && r->item.startAddress == 805);
}

void onceRead() {
    step = "one-shot read";
    Item q;
    q.requestKind = 5;
    q.requestId = 42;
    q.configStamp = cfg.word[configTag];  // a stale stamp would skip the callback
    q.status = 9;
    q.label = "O";
    q.addressText = "1000";
    q.regType = 7;
    q.station = 9;
    q.count = 3;
    q.storeMark = 123;
    q.reserved = 456;
    CHECK(api.AddListOnceReadVar(&q, 0) == 1);
    // The driver prepares the host's own record in place.
    CHECK(q.storeMark == 0 && q.reserved == 0 && q.station == 1);
    CHECK(q.startAddress == 1000 && q.count == 3 && q.requestKind == 5 && q.requestId == 42);

    Packet *p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, HEADER("1A", "14") "0010E80300000000" "0300");
    CHECK(p->frameLength == 30 && p->replyLength == 36 && p->dataOffset == 30 && p->dataBytes == 6);
    CHECK(p->item.requestKind == 5 && p->item.requestId == 42 && p->item.label == "O");

    QByteArray reply = readReply({0xA1B2, 0x0001, 0xFFFF});
    itemCalls.clear();
    failCalls.clear();
    const Result *r = api.DataCom(&reply, reply.size());
    REQUIRE(r != nullptr);
    CHECK(r->item.status == 1 && r->sourceList == 2);
    CHECK(r->item.requestKind == 5 && r->item.requestId == 42);
    CHECK(r->item.regType == 7 && r->item.startAddress == 1000 && r->item.count == 3);
    REQUIRE(itemCalls.size() == 1);
    CHECK(itemCalls[0].notifyId == 0x55 && itemCalls[0].requestKind == 5 && itemCalls[0].requestId == 42 &&
          itemCalls[0].result == 1);
    CHECK(failCalls.empty());
    CHECK_BYTES(registers(7, "1000", 3), "B2A10100FFFF");
}

// A one-shot read that gets no reply, with no retries allowed: both
// callbacks fire, the second with its list passed by value.
void abandonedRead() {
    step = "abandoned read";
    cfg.word[retryLimit] = 0;
    Item q;
    q.requestKind = 5;
    q.requestId = 43;
    q.configStamp = cfg.word[configTag];
    q.addressText = "20";
    q.regType = 6;
    q.count = 1;
    CHECK(api.AddListOnceReadVar(&q, 0) == 1);
    Packet *p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK(p->item.requestId == 43 && p->replyLength == 32);

    itemCalls.clear();
    failCalls.clear();
    QByteArray none;
    const Result *r = api.DataCom(&none, 0);
    REQUIRE(r != nullptr);
    CHECK(r->item.status == 46);  // no reply, kind 5
    CHECK(r->sourceList == 2 && r->item.requestId == 43);
    CHECK(cfg.word[retryCount] == 0 && cfg.word[cycleDone] == 0);
    REQUIRE(itemCalls.size() == 1);
    CHECK(itemCalls[0].notifyId == 0x55 && itemCalls[0].requestKind == 5 && itemCalls[0].requestId == 43 &&
          itemCalls[0].result == 2);
    REQUIRE(failCalls.size() == 1);
    CHECK(failCalls[0].items == 0 && failCalls[0].requestKind == 5 && failCalls[0].code == 1);

    // The cyclic block survived and is next.
    p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, kCyclicFrame);
    QByteArray reply = readReply(std::vector<uint16_t>(100, 0));
    r = api.DataCom(&reply, reply.size());
    CHECK(r->item.status == 1 && r->sourceList == 0);
}

// The exported class: its constructor and destructor are still there,
// and an instance a host makes of it is used by nothing (the next request
// is still the library's own cyclic block). 1 MiB is more than the object
// takes on either layout.
void foreignInstance(void *lib) {
    step = "exported class";
    using Member = void (*)(void *);
    auto make = reinterpret_cast<Member>(dlsym(lib, "_ZN6TarvikC1Ev"));
    auto destroy = reinterpret_cast<Member>(dlsym(lib, "_ZN6TarvikD1Ev"));
    if (!CHECK(make != nullptr && destroy != nullptr)) return;
    std::vector<uint64_t> storage((1 << 20) / sizeof(uint64_t));
    make(storage.data());
    destroy(storage.data());
    Packet *p = api.ComCommunication();
    REQUIRE(p != nullptr);
    CHECK_BYTES(p->frame, kCyclicFrame);
    QByteArray reply = readReply(std::vector<uint16_t>(100, 0));
    CHECK(api.DataCom(&reply, reply.size())->item.status == 1);
}

template <typename F>
bool resolve(void *lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    if (!slot) std::printf("abi: FAIL [load]: %s is not exported\n", name);
    return slot != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s path/to/libtarvik.so\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("abi: FAIL [load]: %s\n", dlerror());
        return 1;
    }
    bool ok = true;
#define RESOLVE(name) ok = resolve(lib, #name, api.name) && ok
    RESOLVE(SetComInfo);
    RESOLVE(RegistCallBackFuncIntf);
    RESOLVE(FlashLocalRegister);
    RESOLVE(QueryFinishFlag);
    RESOLVE(ComCommunication);
    RESOLVE(DataCom);
    RESOLVE(PLCAddressChangeIntef);
    RESOLVE(ReCreatReadVarList);
    RESOLVE(AddListReadVar);
    RESOLVE(AddListWriteVar);
    RESOLVE(AddListOnceReadVar);
    RESOLVE(GetRegisterData);
    RESOLVE(SetRegisterData);
#undef RESOLVE
    if (!ok) return 1;

    setUp();
    cyclicRead();
    wordWrite();
    bitWrite();
    onceRead();
    abandonedRead();
    foreignInstance(lib);

    step = "host words";
    for (int w : kHostOwned) {
        if (!CHECK(cfg.word[w] == 0x48000000 + w)) std::printf("      word %d\n", w);
    }

    step = "unload";
    CHECK(dlclose(lib) == 0);

    std::printf("abi: %d checks on the %d-bit layout, %d failed\n", checks, int(sizeof(void *) * 8), failures);
    return failures == 0 ? 0 : 1;
}
