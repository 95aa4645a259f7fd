// SPDX-License-Identifier: Apache-2.0
// A controller's link as the gateway tells it, with hysteresis: one lost
// reply among good ones does not take the link down. The link goes down
// only when no good reply has come for holdMs and at least three
// exchanges in a row failed since the last good one; the first good reply
// brings it back. Pure: the caller gives the times.
#ifndef TARVIK_GATEWAY_LINK_STATE_H
#define TARVIK_GATEWAY_LINK_STATE_H

#include <cstdint>
#include <string>

namespace tarvik::gateway {

enum class LinkPhase { starting, online, offline, reconnecting, removed };
const char *linkPhaseName(LinkPhase p);

class LinkState {
public:
    LinkState(int64_t nowMs, int64_t holdMs) : sinceMs_(nowMs), lastGoodMs_(nowMs), holdMs_(holdMs) {}

    // One exchange: `good` a good reply, `sent` false when there was no
    // connection to send on; `cause` what went wrong, in words.
    // True when the phase changed.
    bool onExchange(bool good, bool sent, const std::string &cause, int64_t nowMs);
    // The phase with time only (a controller that hangs makes no exchange
    // finish for a long time-out). True when the phase changed.
    bool onTime(int64_t nowMs);
    void remove(int64_t nowMs);

    LinkPhase phase() const { return phase_; }
    bool up() const { return phase_ == LinkPhase::online; }
    int64_t sinceMs() const { return sinceMs_; }
    const std::string &cause() const { return cause_; }
    // How long the link was down before it came back (0 when it had not been).
    int64_t downForMs() const { return downForMs_; }
    static constexpr int kFailuresToDrop = 3;

private:
    bool set(LinkPhase p, int64_t nowMs);
    bool dueDown(int64_t nowMs) const;

    LinkPhase phase_ = LinkPhase::starting;
    int64_t sinceMs_, lastGoodMs_, holdMs_;
    int failuresInRow_ = 0;
    bool lastSent_ = true;
    std::string cause_ = "starting";
    int64_t downForMs_ = 0, downSinceMs_ = 0;
};

}  // namespace tarvik::gateway

#endif
