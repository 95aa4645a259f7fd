// SPDX-License-Identifier: Apache-2.0
// Drives one fresh driver object through a sequence of host actions read
// from the input, and aborts when the driver breaks one of its promises.
//
// Input: a stream of actions, each an action byte followed by its fields.
// Every field is read from the front; a short input reads as zeros, so any
// byte string is a valid action sequence.
#include "driver/driver.h"
#include "frames/frames.h"
#include "image/image.h"
#include "vars/address.h"
#include "vars/lists.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A failed invariant: say which, then abort so libFuzzer keeps the input.
[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz_driver invariant broken: %s\n", what);
    std::abort();
}
#define EXPECT(cond) \
    do {             \
        if (!(cond)) broken(#cond); \
    } while (0)

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    size_t left() const { return size_t(end_ - p_); }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    int32_t i32() { return int32_t(uint32_t(u16()) | uint32_t(u16()) << 16); }

    // Counts and addresses: mostly small, often a boundary, sometimes any.
    int32_t number() {
        static constexpr int32_t edges[] = {
            0, 1, -1, 2, 15, 16, 17, 99, 100, 101, 114, 115, 233, 234, 255, 256, 1023, 1024, 1025,
            32767, 32768, 65534, 65535, 65536, 65537, 131072, 1048575, 1048576, 1048577,
            0x3FFFFFFF, 0x40000000, 0x7FFFFFFE, INT32_MAX, INT32_MIN, INT32_MIN + 1, -2, -16, -65536};
        const uint8_t sel = u8();
        switch (sel >> 5) {
        case 0: case 1: case 2: case 3: return int32_t(sel) - 16;  // -16 .. 111
        case 4: return edges[u8() % (sizeof edges / sizeof edges[0])];
        case 5: return u16();
        case 6: return i32();
        default: return -int32_t(u16());
        }
    }

    QByteArray bytes(size_t maxLen) {
        const size_t n = std::min<size_t>(u16() % (maxLen + 1), left());
        QByteArray out(reinterpret_cast<const char *>(p_), int(n));
        p_ += n;
        return out;
    }

    // Address texts: a few characters, any Latin-1 code, so signs, spaces,
    // prefixes and letters all turn up.
    QString text() {
        const size_t n = std::min<size_t>(u8() % 12, left());
        QString s = QString::fromLatin1(reinterpret_cast<const char *>(p_), int(n));
        p_ += n;
        return s;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// Work one input may cause, in units of roughly one list or image step.
// Appends and reads are linear by design, so without a limit one input
// could legitimately keep the driver busy for seconds.
constexpr int64_t kBudget = 3000000;
constexpr int kMaxActions = 96;
constexpr int kMaxRawAppends = 64;
constexpr int kMaxHostVars = 16;

int64_t piecesOf(int64_t words, int maxBlockWords) {
    if (words <= 0) return 0;
    const int64_t m = tarvik::pieceLimit(maxBlockWords);
    return (words + m - 1) / m;
}
int64_t unitsFrom(int64_t start, int64_t count, int64_t space) {
    if (start < 0 || start >= space || count <= 0) return 0;
    return std::min(count, space - start);
}
constexpr int64_t kWords = tarvik::kAreaWords, kBits = int64_t(tarvik::kAreaWords) * 16;

struct Run;
Run *current = nullptr;  // the run whose callbacks are live

struct Run {
    std::unique_ptr<tarvik::DriverState> t{new tarvik::DriverState};
    ComInfo info{};
    int64_t budget = kBudget;
    int rawAppends = 0;
    bool rawWrite = false, rawOnce = false;  // a raw append may exceed the cap
    bool inDataCom = false;
    int callbackDepth = 0;
    int packetFormat = 0;  // frameFormat when the pending packet was built

    int word(int w) const { return tarvik::comInfoWord(*t, w); }
    // Work about to be asked for: refused when the input cannot pay for it.
    bool afford(int64_t cost) {
        if (cost > budget) return false;
        budget -= cost;
        return true;
    }
    // Work already done.
    void charge(int64_t cost) { budget -= cost; }
};

// Callbacks run with listMutex held, only from the reply handling, and
// never inside one another.
struct CallbackScope {
    explicit CallbackScope(Run &r) : r(r) {
        EXPECT(r.inDataCom);
        EXPECT(r.callbackDepth == 0);
        ++r.callbackDepth;
        if (r.t->listMutex.tryLock()) {
            r.t->listMutex.unlock();
            broken("callback runs without listMutex held");
        }
    }
    ~CallbackScope() { --r.callbackDepth; }
    Run &r;
};

void onItem(int, int, int, int result) {
    CallbackScope scope(*current);
    EXPECT(result == 1 || result == 2);
}

void onFail(QList<VarItem> items, int, int code) {
    CallbackScope scope(*current);
    EXPECT(items.isEmpty());
    EXPECT(code == 1);
}

VarItem readItem(Input &in) {
    VarItem item;
    item.requestKind = in.number();
    item.requestId = in.number();
    item.isWrite = in.number();
    item.formatStamp = in.number();
    item.configStamp = in.number();
    item.status = in.number();
    item.label = in.text();
    item.addressText = in.text();
    item.regType = in.number();
    item.startAddress = in.number();
    item.station = in.number();
    item.count = in.number();
    item.storeMark = in.number();
    item.reserved = in.number();
    item.data = in.bytes(512);
    return item;
}

bool validStatus(int s) {
    if (s == 0 || s == 1 || s == 100) return true;
    for (int base : {10, 40, 70, 110, 140, 170})
        if (s >= base + 1 && s <= base + 12) return true;
    return false;
}

void checkLists(Run &r) {
    EXPECT(r.t->packetQueue.size() <= 1);
    if (!r.rawWrite) EXPECT(r.t->writeList.size() <= tarvik::kListCap);
    if (!r.rawOnce) EXPECT(r.t->onceReadList.size() <= tarvik::kListCap);
    EXPECT(r.t->result.currentItem.data.isEmpty());
}

int le16At(const unsigned char *f, int at) { return f[at] | f[at + 1] << 8; }
int be16At(const unsigned char *f, int at) { return f[at] << 8 | f[at + 1]; }

// The count field of a frame, or -1 for a format A bit write, which has none.
int countField(const RequestPacket &p, int format) {
    const auto *f = reinterpret_cast<const unsigned char *>(p.frame.constData());
    if (format != 0) return be16At(f, 11);
    return f[4] == 0x16 ? -1 : le16At(f, 28);
}

// What any packet handed to the host must look like.
void checkPacket(const RequestPacket &p, int format, bool multiStation) {
    EXPECT(p.frameLength == p.frame.size());
    const auto *f = reinterpret_cast<const unsigned char *>(p.frame.constData());
    const int n = p.frame.size();
    const bool write = p.replyLength == 20 && p.dataBytes == 0 && p.dataOffset == 0;
    const bool read = p.dataOffset == 30 && p.replyLength == int(30u + 2u * uint32_t(p.item.count)) &&
                      p.dataBytes == int(2u * uint32_t(p.item.count));
    EXPECT(write || read);
    if (format == 0) {
        EXPECT(n >= 30);
        EXPECT(f[0] == 0x00 && f[1] == 0x7F && f[2] == 0x00 && f[16] == 0x01);
        EXPECT(f[3] == uint8_t(n - 4));
        EXPECT(f[4] == 0x14 ? read && n == 30 : write);
        EXPECT(f[4] != 0x16 || n == 32);
        EXPECT(f[4] >= 0x14 && f[4] <= 0x16);
    } else {
        EXPECT(n >= 22);
        EXPECT(f[0] == uint8_t(n));
        EXPECT(f[n - 1] == uint8_t(tarvik::byteSum(f, n - 1)));
        if (multiStation) EXPECT(f[4] == p.item.station);
    }
    // A frame's count field equals its item's count.
    const int field = countField(p, format);
    EXPECT(field == -1 || field == p.item.count);
}

// No write is acknowledged whose registers were not all sent: the frame
// names the item's count and, in format A, carries a value for each word.
void checkAcknowledgedWrite(const RequestPacket &p, int format) {
    const int field = countField(p, format);
    EXPECT(field == -1 || field == p.item.count);
    if (format == 0 && field != -1) EXPECT(p.frame.size() == 30 + 2 * p.item.count);
    if (format == 0 && field == -1) EXPECT(p.frame.size() == 32 && p.item.regType >= 0 && p.item.regType <= 3);
}

// One ComCommunication; returns the packet (checked) or null.
RequestPacket *communicate(Run &r) {
    const bool wasPending = !r.t->packetQueue.isEmpty();
    const RequestPacket *before = wasPending ? &r.t->packetQueue.first() : nullptr;
    const int format = r.word(tarvik::ComInfoWord::frameFormat);
    RequestPacket *p = tarvik::comCommunication(*r.t);
    if (wasPending) EXPECT(p == before);
    if (p) {
        EXPECT(p == &r.t->packetQueue.first());
        if (!wasPending) {
            checkPacket(*p, format, r.word(tarvik::ComInfoWord::multiStation) != 0);
            r.packetFormat = format;
        }
        const VarItem &it = p->item;
        // A bit write into the block cache walks its whole count.
        if (it.regType >= 0 && it.regType <= 3 && r.word(tarvik::ComInfoWord::multiStation) != 0)
            r.charge(unitsFrom(it.startAddress, it.count, kBits));
        r.charge(p->frame.size());
    }
    checkLists(r);
    return p;
}

void replyWith(Run &r, const QByteArray *reply, int length) {
    const bool pending = !r.t->packetQueue.isEmpty();
    if (pending && r.word(tarvik::ComInfoWord::multiStation) != 0 && r.t->packetQueue.first().item.isWrite == 0)
        r.charge(std::min<int64_t>(std::max(0, r.t->packetQueue.first().item.count), kWords));
    r.charge(r.t->writeList.size() + r.t->onceReadList.size() + (reply ? reply->size() : 0));
    const RequestPacket sent = pending ? r.t->packetQueue.first() : RequestPacket();
    // The host may change the counters: a good reply below the expected
    // count leaves the item unfinished.
    const bool lastAnswer = r.word(tarvik::ComInfoWord::packetsAnswered) + 1 >=
                            r.word(tarvik::ComInfoWord::packetsExpected);
    r.inDataCom = true;
    ResultRecord *res = tarvik::dataCom(*r.t, reply, length);
    r.inDataCom = false;
    EXPECT(res == &r.t->result);
    const int status = res->currentItem.status;
    EXPECT(validStatus(status));
    const bool acknowledged = status == 1 || status == 100;
    if (pending && status != 0 && (lastAnswer || !acknowledged)) {
        // The finished item is the one that was sent, whatever its list did.
        const VarItem &done = res->currentItem;
        EXPECT(done.startAddress == sent.item.startAddress && done.count == sent.item.count &&
               done.station == sent.item.station && done.regType == sent.item.regType);
    }
    if (pending && acknowledged && sent.replyLength == 20 && sent.item.isWrite == 1)
        checkAcknowledgedWrite(sent, r.packetFormat);
    if (pending) EXPECT(status == 0 ? r.t->packetQueue.size() == 1 : r.t->packetQueue.isEmpty());
    checkLists(r);
}

// A reply of exactly the expected length, filled from the input.
QByteArray fittingReply(Input &in, const RequestPacket &p) {
    const int len = std::clamp(p.replyLength, 0, 30 + 2 * tarvik::kAreaWords);
    QByteArray reply(len, '\0');
    const uint8_t seed = in.u8(), step = in.u8();
    for (int i = 0; i < len; ++i) reply[i] = char(seed + step * i);
    return reply;
}

void exchange(Run &r, Input &in) {
    RequestPacket *p = communicate(r);
    const uint8_t how = in.u8();
    if (!p) {
        if (how & 0x80) replyWith(r, nullptr, in.number());  // a reply nobody asked for
        return;
    }
    QByteArray reply;
    int length = 0;
    switch (how % 8) {
    case 0: case 1: case 2:
        reply = fittingReply(in, *p);
        length = reply.size();
        break;
    case 3:  // nothing came back
        break;
    case 4:  // a reply of any size, reported truthfully
        reply = in.bytes(600);
        length = reply.size();
        break;
    case 5:  // the expected length claimed for a reply of another size
        reply = in.bytes(600);
        length = p->replyLength;
        break;
    case 6:  // any length claimed for any bytes
        reply = in.bytes(600);
        length = in.number();
        break;
    default:  // off by one
        reply = fittingReply(in, *p);
        length = p->replyLength + ((how & 8) ? 1 : -1);
        break;
    }
    replyWith(r, (how & 0x40) && reply.isEmpty() ? nullptr : &reply, length);
}

void rebuildReadList(Run &r, Input &in) {
    const int n = in.u8() % (kMaxHostVars + 1);
    std::vector<HostVarEntry> entries(static_cast<size_t>(n));
    QList<HostVarEntry *> vars;
    const int m = r.word(tarvik::ComInfoWord::maxBlockWords);
    int64_t cost = 1;
    for (HostVarEntry &e : entries) {
        // Codes above 7 are kept, unconverted, by the multi-station grouping.
        const uint8_t code = in.u8();
        e.regType = code < 0xF0 ? code % 10 : code;
        e.station = in.u8();
        e.count = in.number();
        e.addressText = in.text();
        e.label = in.text();
        vars.append((in.u8() & 0x1F) == 0 ? nullptr : &e);
        // Cost of the pieces, from an upper bound of the entry's words.
        const int64_t words = std::min<int64_t>(std::max(0, e.count), kWords);
        cost += 2 * piecesOf(words, m) + 1;
    }
    if (!r.afford(cost)) return;
    tarvik::reCreatReadVarList(*r.t, (n == 0 && (in.u8() & 1)) ? nullptr : &vars);
    checkLists(r);
}

void appendWrite(Run &r, Input &in) {
    const VarItem item = readItem(in);
    const int raw = (in.u8() & 3) == 0 ? 1 : in.number();
    if (raw == 1 && ++r.rawAppends > kMaxRawAppends) return;
    if (!r.afford(r.t->writeList.size() + 1)) return;
    if (raw == 1) r.rawWrite = true;
    const int before = r.t->writeList.size();
    const int size = tarvik::addListWriteVar(*r.t, item, raw);
    EXPECT(size == r.t->writeList.size());
    EXPECT(size == before || size == before + 1);
    checkLists(r);
}

void appendOnceRead(Run &r, Input &in) {
    VarItem item = readItem(in);
    const int raw = (in.u8() & 3) == 0 ? 1 : in.number();
    if (raw == 1) {
        if (++r.rawAppends > kMaxRawAppends) return;
        r.rawOnce = true;
    } else {
        const int64_t units = std::max(0, item.count);
        const int64_t words = std::min<int64_t>(unsigned(item.regType) <= 3 ? units / 16 + 2 : units, kWords);
        const int64_t pieces = piecesOf(words, r.word(tarvik::ComInfoWord::maxBlockWords));
        if (!r.afford(pieces * (r.t->onceReadList.size() + std::min<int64_t>(pieces, tarvik::kListCap) + 2)))
            return;
    }
    const int size = tarvik::addListOnceReadVar(*r.t, item, raw);
    EXPECT(size == 0 || size == r.t->onceReadList.size());
    checkLists(r);
}

void appendReadBlock(Run &r, Input &in) {
    const VarItem item = readItem(in);
    if (++r.rawAppends > kMaxRawAppends) return;
    const int size = tarvik::addListReadVar(*r.t, item);
    EXPECT(size == r.t->cyclicReadList.size());
}

void setValues(Run &r, Input &in) {
    const QString label = in.text();
    const int regType = in.number();
    const QString address = in.text();
    const int station = in.number();
    const QByteArray values = in.bytes(2048);
    const int count = in.number();
    const int kind = in.number(), id = in.number();
    const bool nullValues = (in.u8() & 0xF) == 0;

    // Upper bound on the work: every bit or piece may scan the write list,
    // and a block-cache bit write walks its whole count.
    // The list grows while the call runs, up to its cap.
    const int m = r.word(tarvik::ComInfoWord::maxBlockWords);
    int64_t cost = unitsFrom(0, count, kBits);
    if (r.word(tarvik::ComInfoWord::writeMode) == 2) {
        const int64_t items = (regType >= 0 && regType <= 3) ? unitsFrom(0, count, kBits)
                                                             : piecesOf(unitsFrom(0, count, kWords), m);
        cost += items * (r.t->writeList.size() + std::min<int64_t>(items, tarvik::kListCap) + 2);
    }
    if (!r.afford(cost)) return;
    const int result = tarvik::setRegisterData(*r.t, &label, regType, &address, station,
                                               nullValues ? nullptr : &values, count, kind, id);
    checkLists(r);

    // Written only locally: reading the same range back through the same
    // view gives the values written (bits in the image as 0 or 1).
    const int start = tarvik::parseAddress(unsigned(regType), address);
    // A local write says 1 only when it reached a register: one inside the
    // register space that the values cover.
    if (result == 1 && r.word(tarvik::ComInfoWord::writeMode) != 2 && r.t->comInfo) {
        const bool bitView = regType >= 0 && regType <= 3;
        const int64_t given = nullValues ? 0 : (bitView ? values.size() : values.size() / 2);
        EXPECT(std::min(unitsFrom(start, count, bitView ? kBits : kWords), given) > 0);
    }
    if (result != 1 || r.word(tarvik::ComInfoWord::writeMode) == 2 || nullValues || count <= 0 || count > 64) return;
    const bool words = regType >= 4 && regType <= 7, bits = regType >= 0 && regType <= 3;
    if (words && start + int64_t(count) <= kWords && values.size() >= 2 * count) {
        QByteArray back;
        tarvik::getRegisterData(*r.t, regType, &address, station, &back, count);
        EXPECT(back == values.left(2 * count));
    }
    if (bits && r.word(tarvik::ComInfoWord::multiStation) == 0 && start + int64_t(count) <= kBits && values.size() >= count) {
        QByteArray back;
        tarvik::getRegisterData(*r.t, regType, &address, station, &back, count);
        for (int i = 0; i < count; ++i) EXPECT(back.at(i) == (values.at(i) == 1 ? 1 : 0));
    }
}

void getValues(Run &r, Input &in) {
    const int regType = in.number();
    const QString address = in.text();
    const int station = in.number();
    QByteArray out = in.bytes(64);
    const int count = in.number();
    if (!r.afford(unitsFrom(0, count, kBits))) return;
    const QByteArray before = out;
    const int result = tarvik::getRegisterData(*r.t, regType, &address, station, &out, count);
    EXPECT(result == 0 || result == 1);
    if (result == 0) EXPECT(out == before);
    // The output only grows, and bytes past those written keep their values.
    EXPECT(out.size() >= before.size());
}

void run(const uint8_t *data, size_t size) {
    Run r;
    current = &r;
    Input in(data, size);
    for (int action = 0; action < kMaxActions && !in.done() && r.budget > 0; ++action) {
        switch (in.u8() % 14) {
        case 0: tarvik::setComInfo(*r.t, &r.info); break;
        case 1: {
            // The host owns the record and may change any word at any time.
            const int w = in.u8() % tarvik::ComInfoWord::count;
            r.info.word[w] = in.number();
            break;
        }
        case 2: rebuildReadList(r, in); break;
        case 3: appendWrite(r, in); break;
        case 4: appendOnceRead(r, in); break;
        case 5: appendReadBlock(r, in); break;
        case 6: setValues(r, in); break;
        case 7: getValues(r, in); break;
        case 8: case 9: exchange(r, in); break;
        case 10: {  // a few rounds with good replies
            const int rounds = in.u8() % 16;
            for (int i = 0; i < rounds && r.budget > 0; ++i) {
                RequestPacket *p = communicate(r);
                if (!p) continue;
                QByteArray reply = fittingReply(in, *p);
                replyWith(r, &reply, reply.size());
            }
            break;
        }
        case 11: {
            const uint8_t which = in.u8();
            tarvik::registerCallbacks(*r.t, (which & 1) ? onItem : nullptr, (which & 2) ? onFail : nullptr);
            break;
        }
        case 12: replyWith(r, nullptr, 0); break;  // DataCom without a fresh request
        default: {
            // The common host set-up in one action, so short inputs get far.
            r.info = ComInfo{};
            r.info.word[tarvik::ComInfoWord::maxBlockWords] = in.u8() % 130;
            r.info.word[tarvik::ComInfoWord::retryLimit] = in.u8() % 4;
            r.info.word[tarvik::ComInfoWord::multiStation] = in.u8() % 2;
            r.info.word[tarvik::ComInfoWord::frameFormat] = in.u8() % 2;
            r.info.word[tarvik::ComInfoWord::writeMode] = 2 * (in.u8() % 2);
            tarvik::setComInfo(*r.t, &r.info);
            tarvik::registerCallbacks(*r.t, onItem, onFail);
            break;
        }
        }
    }
    current = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run(data, size);
    return 0;
}
