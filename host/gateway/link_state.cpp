// SPDX-License-Identifier: Apache-2.0
#include "link_state.h"

namespace tarvik::gateway {

// Turns exchange results and clock times into a link phase and gives the phases their published
// names. onExchange records failures and good replies, onTime judges from them whether the link is
// down, and both change the phase through set, which keeps the time marks. Once removed, a link
// ignores both.
const char *linkPhaseName(LinkPhase p) {
    switch (p) {
    case LinkPhase::starting: return "reconnecting";
    case LinkPhase::online: return "online";
    case LinkPhase::offline: return "offline";
    case LinkPhase::reconnecting: return "reconnecting";
    case LinkPhase::removed: return "removed";
    }
    return "offline";
}

bool LinkState::set(LinkPhase p, int64_t nowMs) {
    if (p == phase_) return false;
    const bool wasDown = phase_ == LinkPhase::offline || phase_ == LinkPhase::reconnecting;
    const bool goesDown = p == LinkPhase::offline || p == LinkPhase::reconnecting;
    // Changing between offline and reconnecting keeps the first mark: down at 10 s, changed at 15
    // s and online at 30 s counts as 20 s down.
    if (goesDown && !wasDown) downSinceMs_ = nowMs;
    downForMs_ = p == LinkPhase::online && wasDown ? nowMs - downSinceMs_ : 0;
    phase_ = p;
    sinceMs_ = nowMs;
    return true;
}

bool LinkState::dueDown(int64_t nowMs) const {
    return failuresInRow_ >= kFailuresToDrop && nowMs - lastGoodMs_ >= holdMs_;
}

bool LinkState::onExchange(bool good, bool sent, const std::string &cause, int64_t nowMs) {
    if (phase_ == LinkPhase::removed) return false;
    if (good) {
        failuresInRow_ = 0;
        lastGoodMs_ = nowMs;
        const bool changed = set(LinkPhase::online, nowMs);
        if (changed) cause_.clear();
        return changed;
    }
    ++failuresInRow_;
    lastSent_ = sent;
    if (!cause.empty()) cause_ = cause;
    return onTime(nowMs);
}

bool LinkState::onTime(int64_t nowMs) {
    if (phase_ == LinkPhase::removed) return false;
    // While still starting, the first failures already say why there is no
    // value yet; the hold only keeps a link that was up from flapping.
    if (phase_ != LinkPhase::starting && !dueDown(nowMs)) return false;
    // While starting, the third failure in a row is enough, however short the time since the
    // start.
    if (phase_ == LinkPhase::starting && failuresInRow_ < kFailuresToDrop) return false;
    // A link already down can still change here, as lastSent_ follows the latest failure.
    return set(lastSent_ ? LinkPhase::offline : LinkPhase::reconnecting, nowMs);
}

void LinkState::remove(int64_t nowMs) {
    set(LinkPhase::removed, nowMs);
    cause_ = "removed from the configuration";
}

}  // namespace tarvik::gateway
