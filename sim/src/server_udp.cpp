// SPDX-License-Identifier: Apache-2.0
// Datagrams of the server loop: one datagram is one request, the reply goes
// to its sender; replies held back by the delay fault are bounded.
#include "server_loop.h"
#include "server_tags.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvik::sim {

namespace {
constexpr int kBatchesPerWake = 64;  // then TCP connections get their turn under a flood
}

// Takes up to 64 batches of 4, so at most 256 datagrams a call, and serves each batch in full
// before the next receive overwrites its buffers.
void ServerLoop::receiveDatagrams()
{
    mmsghdr messages[kDatagramBatch];
    iovec slices[kDatagramBatch];
    sockaddr_storage senders[kDatagramBatch];
    for (int batch = 0; batch < kBatchesPerWake; ++batch) {
        for (int i = 0; i < kDatagramBatch; ++i) {
            // Each slot owns 65536 bytes of the scratch buffer: slot 3 starts at 196608 and ends
            // at 262144, which is kScratchBytes.
            slices[i] = {scratch_.data() + size_t(i) * kDatagramMax, kDatagramMax};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &slices[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            // The kernel overwrites this with the real address length, so it is set again for
            // every batch.
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        const int n = ::recvmmsg(udpFd_, messages, kDatagramBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i)
            serveDatagram(static_cast<const uint8_t *>(slices[i].iov_base), messages[i].msg_len, senders[i],
                          messages[i].msg_hdr.msg_namelen);
        // A failed call returns -1 and ends here too, with nothing served.
        if (n < kDatagramBatch) return;  // the socket is drained
    }
}

void ServerLoop::serveDatagram(const uint8_t *bytes, size_t size, const sockaddr_storage &from, socklen_t fromLength)
{
    if (!allow_.allows(from)) {
        ++counters_.notAllowed;
        return;
    }
    ++counters_.requests;
    const Answer a = answerRequest(store_, bytes, size, options_.format, options_.formatAStation, reply_, &options_.stations);
    if (!a.answered) {
        ++counters_.refused;
        if (log_.verbose())
            log_("udp: refused %zu-byte request (%s): %s", size, a.refusal, hexDump(bytes, size).c_str());
        return;
    }
    const Verdict verdict = faults_.apply(reply_);
    if (!verdict.reply) return;
    HeldDatagram d;
    d.to = from;
    d.toLength = fromLength;
    // A copy, because the reply may be held past this call while reply_ is reused for the next
    // request.
    d.bytes = reply_;
    const Clock::time_point at = now_ + std::chrono::milliseconds(verdict.delayMs);
    // Counted from the reply's own due time: a 20 ms delay and a 500 us duplicate delay put the
    // copy at 20.5 ms.
    const Clock::time_point copyAt = at + std::chrono::microseconds(verdict.duplicateDelayUs);
    if (verdict.delayMs <= 0) {
        ++counters_.replies;
        sendDatagram(d);
    } else if (holdDatagram(d, at)) {
        // Counted once held, not when sent; duplicates are never counted here.
        ++counters_.replies;
    }
    if (!verdict.duplicate) return;
    if (copyAt <= now_) sendDatagram(d);
    else holdDatagram(std::move(d), copyAt);
}

bool ServerLoop::holdDatagram(HeldDatagram d, Clock::time_point at)
{
    // The total is shared with held TCP copies. A reply that exactly reaches the limit still fits.
    if (heldBytes_ + d.bytes.size() > options_.maxHeldBytes) {
        ++counters_.heldDropped;
        log_("udp: %zu held bytes, delayed reply of %zu bytes dropped", heldBytes_, d.bytes.size());
        return false;
    }
    // Must come before the move below, which empties d.bytes.
    heldBytes_ += d.bytes.size();
    heldDatagrams_.emplace(at, std::move(d));
    return true;
}

void ServerLoop::sendDatagram(const HeldDatagram &d)
{
    // A failed send is only logged: the reply is not retried or held.
    if (::sendto(udpFd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.to), d.toLength) < 0)
        log_("udp: reply of %zu bytes not sent: %s", d.bytes.size(), std::strerror(errno));
}

}  // namespace tarvik::sim
