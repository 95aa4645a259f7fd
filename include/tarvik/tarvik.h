// SPDX-License-Identifier: Apache-2.0
// Public interface of the Tarvik controller driver.
//
// The host (an operator-panel runtime) loads libtarvik.so and drives it
// through the C-linkage functions at the end of this file. The library does
// no network I/O and starts no threads: the host asks for the next request
// frame (ComCommunication), sends it, and hands back the reply (DataCom).
//
// Every record below is shared with hosts byte for byte. On 32-bit x86 the
// offsets are the ones hosts are written against (VarItem is 60 bytes); on
// 64-bit the same fields keep their order with natural alignment. The
// static_asserts at the end of the records pin both layouts.
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>

#define TARVIK_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// The header's own constants live in namespace tarvik, so that no macro of a
// common system header (X11's Status, Bool, None...) can collide with them.
namespace tarvik {
// Register type codes: 0..3 address single bits, 4..7 16-bit words of the
// register areas 0..3; code t and t + 4 name the same area.
namespace RegType {
constexpr int bit0 = 0, bit1 = 1, bit2 = 2, bit3 = 3;
constexpr int word0 = 4, word1 = 5, word2 = 6, word3 = 7;
}  // namespace RegType

// What a register type code addresses; codes outside 0..7 address nothing.
constexpr bool isBitView(int regType) { return regType >= 0 && regType <= 3; }
constexpr bool isWordView(int regType) { return regType >= 4 && regType <= 7; }
// The area (0..3) a view code names, -1 for a code outside 0..7.
constexpr int areaOf(int regType) { return isBitView(regType) || isWordView(regType) ? regType & 3 : -1; }
// Words in each of the four register areas.
constexpr int kAreaWords = 65536;

// The host-owned configuration record's word numbers (see ComInfo below).
namespace ComInfoWord {
constexpr int maxBlockWords = 4;     // host: largest words per request
constexpr int defaultStation = 6;    // host: station when multiStation is 0
constexpr int retryLimit = 7;        // host: failed replies before abandoning
constexpr int retryCount = 8;        // library: failures since last abandonment
constexpr int multiStation = 9;      // host: 0 image store, else block cache
constexpr int forcedZero = 10;       // library: set to 0 by SetComInfo
constexpr int packetsExpected = 11;  // library: good replies the item needs
constexpr int packetsAnswered = 12;  // library: good replies counted
constexpr int forcedEight = 13;      // library: set to 8 by SetComInfo
constexpr int frameFormat = 14;      // host: 0 format A, else format B
constexpr int configTag = 15;        // host: copied into items as configStamp
constexpr int writeMode = 16;        // host: 2 queue writes, else local only
constexpr int cycleDone = 17;        // library: 1 after a full pass of reads
constexpr int notifyId = 18;         // host: first argument of itemCallback
constexpr int count = 19;
}  // namespace ComInfoWord

// Status codes of the result record. Failure codes are a base plus
// kindOffset (requestKind + 1 for requestKind 0..11, else 1).
namespace StatusCode {
constexpr int retrying = 0;
constexpr int good = 1;
constexpr int foreignGood = 100;
constexpr int badKind = 10, noReply = 40, badLength = 70;
constexpr int foreignBadKind = 110, foreignNoReply = 140, foreignBadLength = 170;
}  // namespace StatusCode

// The list a result record's item came from (ResultRecord::sourceList).
namespace SourceList {
constexpr int cyclic = 0;
constexpr int write = 1;
constexpr int onceRead = 2;
constexpr int none = 100;
}  // namespace SourceList
}  // namespace tarvik

// One variable, read block, write or one-shot read. Fifteen 32-bit words on
// 32-bit x86; pointer-sized Qt values on 64-bit.
struct VarItem {
    int32_t requestKind = 0;   // host code, 0..11 meaningful; 0 in read blocks
    int32_t requestId = 0;     // host identifier; -1 in read blocks
    int32_t isWrite = 0;       // 1 in items made by SetRegisterData
    int32_t formatStamp = 0;   // frameFormat when the item was made
    int32_t configStamp = 0;   // configTag when the item was made
    int32_t status = 0;        // result code, meaningful in the result record
    QString label;             // host text carried through unchanged
    QString addressText;       // register address as text
    int32_t regType = 0;       // register type code 0..7
    int32_t startAddress = 0;  // word number (reads) or bit number (bit writes)
    int32_t station = 0;       // controller station
    int32_t count = 0;         // 16-bit words covered; 1 for a bit write
    int32_t storeMark = 0;     // -1: store a good reply despite a stale configStamp
    int32_t reserved = 0;      // always 0 in items the driver makes
    QByteArray data;           // bytes to write; empty in reads
};

// What DataCom returns the address of: the last finished item followed by
// the list it came from (0 cyclic, 1 write, 2 one-shot, 100 none yet).
struct ResultRecord {
    VarItem currentItem;
    int32_t sourceList = tarvik::SourceList::none;
};

// One built request, owned by the library until its reply is handled.
struct RequestPacket {
    QByteArray frame;         // bytes to send
    int32_t frameLength = 0;  // frame.size()
    int32_t replyLength = 0;  // exact length a correct reply has
    int32_t dataOffset = 0;   // first register data byte in the reply
    int32_t dataBytes = 0;    // register data bytes in the reply
    VarItem item;             // copy of the item the request serves
};


// The host's description of one variable to refresh cyclically. Only the
// named fields are read; the padding bytes are the host's.
struct HostVarEntry {
    uint8_t hostByte0 = 0;
    uint8_t regType = 0;  // register type code
    uint8_t station = 0;  // used in multi-station mode only
    uint8_t hostBytes3to7[5] = {};
    QString addressText;
    QString label;
    int32_t count = 0;  // bits (codes 0..3) or words (other codes)
};

// The host-owned configuration record: 19 signed 32-bit words, of which the
// library reads or writes only those named in ComInfoWord. Words 0..3 and 5
// are the host's.
struct ComInfo {
    int32_t word[19];
};


// Callbacks, default C calling convention. Both run with the list mutex
// held and must not call an operation that takes it.
typedef void (*ItemCallback)(int notifyId, int requestKind, int requestId, int result);
typedef void (*FailCallback)(QList<VarItem> items, int requestKind, int code);

// The driver object. The library keeps one in static storage, constructed
// at load and destroyed at unload; every exported function works on it.
// A host never constructs one (an instance it made would be used by
// nothing) and never looks inside: its constructor and destructor are
// exported only because the library's own instance needs them. What it
// holds is the library's own and opaque here; only its size is fixed.
class TARVIK_API Tarvik {
public:
    Tarvik();
    ~Tarvik();
    Tarvik(const Tarvik &) = delete;
    Tarvik &operator=(const Tarvik &) = delete;

    // The library's state, 512 KiB of it the single-station register image.
    static constexpr std::size_t kObjectBytes = sizeof(void *) == 4 ? 524488 : 524616;

private:
    alignas(sizeof(void *)) unsigned char opaque_[kObjectBytes];
};

// ---------------------------------------------------------------------------
// Layout checks. P is the size of a Qt value (one pointer).
namespace tarvik {
namespace layout {
constexpr size_t P = sizeof(void *);
static_assert(sizeof(QString) == P && sizeof(QByteArray) == P, "Qt values are one pointer");
static_assert(offsetof(VarItem, requestKind) == 0 && offsetof(VarItem, requestId) == 4 &&
                  offsetof(VarItem, isWrite) == 8 && offsetof(VarItem, formatStamp) == 12 &&
                  offsetof(VarItem, configStamp) == 16 && offsetof(VarItem, status) == 20,
              "VarItem words 0..5");
static_assert(offsetof(VarItem, label) == 24 && offsetof(VarItem, addressText) == 24 + P,
              "VarItem strings");
static_assert(offsetof(VarItem, regType) == 24 + 2 * P && offsetof(VarItem, startAddress) == 28 + 2 * P &&
                  offsetof(VarItem, station) == 32 + 2 * P && offsetof(VarItem, count) == 36 + 2 * P &&
                  offsetof(VarItem, storeMark) == 40 + 2 * P && offsetof(VarItem, reserved) == 44 + 2 * P,
              "VarItem words 8..13");
static_assert(offsetof(VarItem, data) == 48 + 2 * P && sizeof(VarItem) == 48 + 3 * P, "VarItem data");
static_assert(P != 4 || (sizeof(VarItem) == 60 && offsetof(VarItem, data) == 56), "VarItem on 32-bit");
static_assert(P != 8 || sizeof(VarItem) == 72, "VarItem on 64-bit");

static_assert(offsetof(ResultRecord, currentItem) == 0 && offsetof(ResultRecord, sourceList) == sizeof(VarItem),
              "sourceList follows currentItem");

static_assert(offsetof(RequestPacket, frame) == 0 && offsetof(RequestPacket, frameLength) == P &&
                  offsetof(RequestPacket, replyLength) == P + 4 && offsetof(RequestPacket, dataOffset) == P + 8 &&
                  offsetof(RequestPacket, dataBytes) == P + 12 && offsetof(RequestPacket, item) == (P == 4 ? 20 : 24),
              "RequestPacket");

static_assert(offsetof(HostVarEntry, regType) == 1 && offsetof(HostVarEntry, station) == 2 &&
                  offsetof(HostVarEntry, addressText) == 8 && offsetof(HostVarEntry, label) == 8 + P &&
                  offsetof(HostVarEntry, count) == 8 + 2 * P,
              "HostVarEntry");
static_assert(P != 4 || (offsetof(HostVarEntry, label) == 12 && offsetof(HostVarEntry, count) == 16),
              "HostVarEntry on 32-bit");

static_assert(sizeof(ComInfo) == 19 * 4 && ComInfoWord::maxBlockWords * 4 == 16 &&
                  ComInfoWord::defaultStation * 4 == 24 && ComInfoWord::multiStation * 4 == 36 &&
                  ComInfoWord::frameFormat * 4 == 56 && ComInfoWord::configTag * 4 == 60 &&
                  ComInfoWord::cycleDone * 4 == 68 && ComInfoWord::notifyId * 4 == 72,
              "ComInfo word numbers");
}  // namespace layout
}  // namespace tarvik

// ---------------------------------------------------------------------------
// Exported functions. Every argument fills one stack slot; the caller pops.
//
// Before SetComInfo every operation is a no-op with a zero or null result
// (DataCom still returns the result record). A callback that was never
// registered is skipped. A null pointer argument is treated as a refused
// address (0) or an empty value; see each function.
extern "C" {

// Stores the pointer, then writes forcedEight = 8 and forcedZero = 0.
TARVIK_API void SetComInfo(ComInfo *info);
// Stores both callbacks, replacing earlier ones.
TARVIK_API void RegistCallBackFuncIntf(ItemCallback itemCallback, FailCallback failCallback);
// Stores three values that nothing reads.
TARVIK_API void FlashLocalRegister(int a, int b, int c);
// Always 1.
TARVIK_API int QueryFinishFlag(void);

// The head packet of the queue, a newly built one, or null when nothing is due.
TARVIK_API RequestPacket *ComCommunication(void);
// Handles the reply to the head packet (length 0: nothing came back).
// Returns the result record, never null; it is overwritten by the next call.
TARVIK_API ResultRecord *DataCom(QByteArray *reply, int length);

// Address text to register number, -1 when refused (null text: -1).
TARVIK_API int PLCAddressChangeIntef(unsigned int type, QString *text);

// Replaces the cyclic read list. 0 in single-station mode, else block count.
TARVIK_API int ReCreatReadVarList(QList<HostVarEntry *> *vars);
// Appends a copy to the cyclic read list (no lock); returns its length.
TARVIK_API int AddListReadVar(VarItem *item);
// Queues a write. An equal waiting write is replaced in place unless a later
// queued write overlaps it; then it is moved to the end. Returns the list length.
TARVIK_API int AddListWriteVar(VarItem *item, int rawAppend);
// Queues a one-shot read; returns the list length, 0 for a refused address.
// Set item->configStamp to ComInfo's configTag: the driver does not, and a
// reply to an item with another stamp is taken as stale (status 100,
// nothing stored, no callback). An abandonment drops the waiting reads
// unreported (only the one being served gets result 2): a host that needs
// them queues them again. With rawAppend other than 1 the record is
// rewritten in place (station, start, count of the last piece).
TARVIK_API int AddListOnceReadVar(VarItem *item, int rawAppend);

// Reads `count` bits (one byte each, types 0..3) or words (two bytes, low
// first, types 4..7) from the local store into *out. `station` picks the
// station's cache in multi-station mode and is ignored with one station.
// 0 for a refused address, else 1.
TARVIK_API int GetRegisterData(void *ignored, int regType, QString *addressText, int station, QByteArray *out,
                               int count);
// Writes values to the local store and, with writeMode 2, queues them.
// 0, with nothing changed or queued, for a refused address or station, a
// type outside 0..7, no unit inside the register space, or (written only
// locally) no value for the first unit. Else 1, or with writeMode 2 the
// write list's length (which stays 1024 when the list is full).
TARVIK_API int SetRegisterData(QString *label, int regType, QString *addressText, int station, QByteArray *values,
                               int count, int requestKind, int requestId);

}  // extern "C"

#endif  // TARVIK_TARVIK_H
