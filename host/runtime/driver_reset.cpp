// SPDX-License-Identifier: Apache-2.0
// The driver keeps its lists, its packet queue and its counters for as long
// as it is loaded, and has no call that empties them: a controller stopped
// with a request out or writes waiting would hand them to the next
// controller on the same driver object, which would send them to its own
// controller and lose track of its own writes. They are worked off here,
// with no controller involved, through the ordinary calls.
#include "driver_reset.h"

namespace tarvik::host {

namespace {

// More than the requests the driver's lists can hold: each call either
// builds a packet or drops one the frame cannot express.
constexpr int kMaxCalls = 4096;

// A one-word read that every frame can express, stamped with another
// configuration so that a reply to it stores nothing.
VarItem foreignRead(const HostConfig &c) {
    VarItem item;
    item.regType = 6;
    item.station = c.defaultStation;
    item.count = 1;
    item.formatStamp = c.frameFormat;
    item.configStamp = c.configTag ^ 1;
    return item;
}

// Queues `probe` and answers the first request the driver hands out then:
// with no reply, or with a zero reply of the length it expects.
void answerNext(const DriverApi &api, VarItem probe, bool withReply) {
    api.AddListOnceReadVar(&probe, 1);
    for (int i = 0; i < kMaxCalls; ++i)
        if (RequestPacket *p = api.ComCommunication()) {
            QByteArray reply(withReply ? p->replyLength : 0, '\0');
            api.DataCom(&reply, reply.size());
            return;
        }
}

}  // namespace

void clearDriver(const DriverApi &api, const HostConfig &config, ComInfo *info) {
    fillComInfo(config, info);
    // The first failed reply abandons its request, and an abandonment with
    // one station drops every waiting write and one-shot read.
    info->word[tarvik::ComInfoWord::retryLimit] = 0;
    info->word[tarvik::ComInfoWord::multiStation] = 0;
    api.SetComInfo(info);
    api.RegistCallBackFuncIntf(nullptr, nullptr);
    QList<HostVarEntry *> none;
    api.ReCreatReadVarList(&none);
    const VarItem probe = foreignRead(config);
    answerNext(api, probe, false);  // a request left out, or the probe: abandoned
    answerNext(api, probe, true);   // a good reply clears the failure noted
    api.ComCommunication();         // nothing left: the streaks start again
    fillComInfo(config, info);
    api.SetComInfo(info);
}

}  // namespace tarvik::host
