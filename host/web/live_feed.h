// SPDX-License-Identifier: Apache-2.0
// The live stream. One thread looks at every variable each tick, keeps what
// it last told, and turns what changed into one batch of server-sent-event
// text, written once and handed as it is to every client; a client costs a
// socket write per batch, not a pass over the variables. A client that
// falls behind the kept batches gets a fresh snapshot instead.
#ifndef TARVIK_WEB_LIVE_FEED_H
#define TARVIK_WEB_LIVE_FEED_H

#include "controllers.h"
#include "trend.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::web {

class LiveFeed {
public:
    struct Options {
        int tickMs = 200;            // changes reach a client within about this
        int tsRefreshMs = 2000;      // an unchanged good value's time is re-sent this often
        size_t keptBatches = 64;     // a client further behind is re-sent a snapshot
        int trendIntervalMs = 1000;  // a trend sample this often
        bool writes = false;         // told to the page: the form is enabled
    };
    LiveFeed(std::vector<ControllerEntry> controllers, TrendStore *trend, Options options);
    ~LiveFeed();
    void start();
    void stop();  // also wakes every waiting client

    // One tick's work at `nowMs`; the thread calls it, tests call it alone.
    void tick(int64_t nowMs);

    // The current state as one "snapshot" event, and the sequence it is at.
    std::string snapshot(uint64_t *seq) const;
    // Waits up to waitMs for batches after *seq and appends their text to
    // *out (or a snapshot when *seq fell out of the kept batches). False
    // when stopped.
    bool next(uint64_t *seq, std::string *out, int waitMs) const;
    // Request rate and link of each controller, as last computed.
    struct Summary {
        LinkState link;
        double rate = 0;  // requests sent a second, over the last second or so
        std::string lastError;
    };
    std::vector<Summary> summaries() const;

private:
    struct Seen {
        std::string text, unit;
        int quality = -1;
        int64_t ts = -1, sentTs = -1;
    };
    struct Ctl {
        ControllerEntry entry;
        std::vector<Seen> seen;
        Summary summary;
        uint64_t lastSent = 0;
        int64_t rateAtMs = -1;
        std::string summaryJson;  // as last sent
    };
    bool scanValues(size_t c, int64_t nowMs, bool sampleTrend, std::string *out);
    bool scanSummary(size_t c, int64_t nowMs, std::string *out);
    void appendController(std::string *out, size_t c) const;
    void publish(std::string &&batch);
    void run();

    std::vector<Ctl> ctls_;
    TrendStore *trend_;
    Options options_;
    int64_t nextTrendMs_ = 0;

    mutable std::mutex mutex_;  // ctls_' seen and summary, the batches
    mutable std::condition_variable changed_;
    std::deque<std::shared_ptr<const std::string>> batches_;
    uint64_t seq_ = 0;  // of the newest batch
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarvik::web

#endif
