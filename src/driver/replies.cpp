// SPDX-License-Identifier: Apache-2.0
// DataCom: checks the reply to the head packet, stores its data, retries
// and abandons, finishes the list item and reports the result.
#include "driver/driver.h"
#include "image/image.h"

#include "core/cominfo.h"
#include "core/item.h"
#include "core/lock.h"

namespace tarvik {

namespace {

// Check outcomes; statusFor maps them to codes.
enum Outcome {
    good = 0, badKind = 1, noReply = 2, badLength = 3,
    foreignGood = 4, foreignBadKind = 5, foreignNoReply = 6, foreignBadLength = 7
};

enum ReplyKind { notForUs = 0, readData = 1, writeAck = 2 };

int statusFor(int outcome, int requestKind);

int replyKind(const RequestPacket &head, int length) {
    if (length != head.replyLength) return notForUs;
    switch (head.item.isWrite) {
    case 0: return readData;
    case 1: return writeAck;
    default: return notForUs;
    }
}

void store(DriverState &t, const QByteArray &reply) {
    Lock lock(t.imageMutex);
    storeReplyData(t, reply);
}

int checkStampedReply(DriverState &t, const QByteArray &reply, int length) {
    const RequestPacket &head = t.packetQueue.first();
    const int rk = head.item.requestKind;
    if (length == 0) return statusFor(noReply, rk);
    if (length != head.replyLength) return statusFor(badLength, rk);
    switch (replyKind(head, length)) {
    case readData: store(t, reply); return statusFor(good, rk);
    case writeAck: return statusFor(good, rk);
    default: return statusFor(badKind, rk);
    }
}

// For items made under an earlier configTag: data are kept only when the
// item asked for it with storeMark -1.
int checkForeignReply(DriverState &t, const QByteArray &reply, int length) {
    const RequestPacket &head = t.packetQueue.first();
    const int rk = head.item.requestKind;
    if (length == 0) return statusFor(foreignNoReply, rk);
    if (length != head.replyLength) return statusFor(foreignBadLength, rk);
    if (replyKind(head, length) == notForUs) return statusFor(foreignBadKind, rk);
    if (head.item.storeMark != -1) return statusFor(foreignGood, rk);
    store(t, reply);
    return statusFor(comInfoWord(t, ComInfoWord::packetsAnswered) == 1 ? foreignGood : good, rk);
}

void setStatus(DriverState &t, int status) {
    Lock lock(t.listMutex);
    t.result.currentItem.status = status;
}

void removeStation(QList<VarItem> &list, int station) {
    for (int i = 0; i < list.size();) {
        if (list[i].station == station) {
            list.removeAt(i);
        } else {
            ++i;
        }
    }
}

// Whether a cyclic block is the one a request was made from; a rebuild
// while the request was out may have put another block at the head.
bool sameBlock(const VarItem &a, const VarItem &b) {
    return a.station == b.station && a.regType == b.regType && a.startAddress == b.startAddress &&
           a.count == b.count && a.configStamp == b.configStamp && a.formatStamp == b.formatStamp;
}

// Takes the served item off its list (a cyclic block goes to the end) and
// the item of the packet that was sent, all but its data, into the result
// record. listMutex held.
void finishItem(DriverState &t, const VarItem &sent, bool stamped) {
    assignItem(t.result.currentItem, sent, false);
    switch (t.result.sourceList) {
    case SourceList::cyclic:
        if (!t.cyclicReadList.isEmpty() && sameBlock(t.cyclicReadList.first(), sent))
            t.cyclicReadList.moveFirstToEnd();
        break;
    case SourceList::write:
        if (!t.writeList.isEmpty()) t.writeList.removeFirst();
        break;
    case SourceList::onceRead:
        if (stamped && !t.onceReadList.isEmpty()) {
            // Of equal queued requests only the last one tells the host.
            const VarItem &h = t.onceReadList.first();
            bool later = false;
            for (int i = 1; i < t.onceReadList.size() && !later; ++i)
                later = t.onceReadList[i].requestKind == h.requestKind && t.onceReadList[i].requestId == h.requestId;
            if (!later && t.itemCallback)
                t.itemCallback(comInfoWord(t, ComInfoWord::notifyId), h.requestKind, h.requestId,
                               t.commFailed.load() == 1 ? 2 : 1);
        }
        if (!t.onceReadList.isEmpty()) t.onceReadList.removeFirst();
        break;
    default:
        break;
    }
}

// After an abandonment: pending writes and one-shot reads are dropped, all
// of them or, with several stations, only the failed station's.
void dropPending(DriverState &t) {
    if (t.failCallback) t.failCallback(QList<VarItem>(), t.result.currentItem.requestKind, 1);
    if (comInfoWord(t, ComInfoWord::multiStation) != 0) {
        const int station = t.result.currentItem.station;
        removeStation(t.onceReadList, station);
        removeStation(t.writeList, station);
    } else {
        t.onceReadList.clear();
        t.writeList.clear();
    }
}

}  // namespace

int kindOffset(int requestKind) { return requestKind >= 0 && requestKind <= 11 ? requestKind + 1 : 1; }

namespace {

int statusFor(int outcome, int requestKind) {
    static constexpr int base[] = {StatusCode::good,        StatusCode::badKind,        StatusCode::noReply,
                                   StatusCode::badLength,   StatusCode::foreignGood,    StatusCode::foreignBadKind,
                                   StatusCode::foreignNoReply, StatusCode::foreignBadLength};
    if (outcome == good || outcome == foreignGood) return base[outcome];
    return base[outcome] + kindOffset(requestKind);
}

}  // namespace

ResultRecord *dataCom(DriverState &t, const QByteArray *replyBytes, int length) {
    t.result.currentItem.status = StatusCode::good;
    if (!t.comInfo || t.packetQueue.isEmpty()) return &t.result;

    static const QByteArray noBytes;
    const QByteArray &reply = replyBytes ? *replyBytes : noBytes;
    // The packet leaves the queue below; its item names what was served and
    // stays in its slot until the next packet is built.
    const VarItem &sent = t.packetQueue.first().item;
    const bool stamped = t.packetQueue.first().item.configStamp == comInfoWord(t, ComInfoWord::configTag);
    const int status = stamped ? checkStampedReply(t, reply, length) : checkForeignReply(t, reply, length);

    if (status == StatusCode::good || status == StatusCode::foreignGood) {
        t.commFailed = 0;
        t.packetQueue.removeFirst();
        const int answered = comInfoWord(t, ComInfoWord::packetsAnswered) + 1;
        setComInfoWord(t, ComInfoWord::packetsAnswered, answered);
        if (answered < comInfoWord(t, ComInfoWord::packetsExpected)) {
            setStatus(t, status);
            return &t.result;
        }
    } else {
        t.commFailed = 1;
        t.cycleCount = 0;
        setComInfoWord(t, ComInfoWord::cycleDone, 0);
        const int retries = comInfoWord(t, ComInfoWord::retryCount) + 1;
        setComInfoWord(t, ComInfoWord::retryCount, retries);
        if (retries <= comInfoWord(t, ComInfoWord::retryLimit)) {
            setStatus(t, StatusCode::retrying);
            return &t.result;  // the same packet goes out again
        }
        setComInfoWord(t, ComInfoWord::retryCount, 0);
        t.packetQueue.clear();
    }

    Lock lock(t.listMutex);
    // A pass is complete once more good items than there are cyclic blocks
    // have finished in a row.
    if (t.commFailed == 0 && stamped && comInfoWord(t, ComInfoWord::cycleDone) == 0) {
        if (++t.cycleCount > t.cyclicReadList.size()) {
            t.cycleCount = 0;
            setComInfoWord(t, ComInfoWord::cycleDone, 1);
        }
    }
    finishItem(t, sent, stamped);
    if (t.commFailed == 1) dropPending(t);
    t.result.currentItem.status = status;
    return &t.result;
}

}  // namespace tarvik
