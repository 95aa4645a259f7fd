// SPDX-License-Identifier: Apache-2.0
// GET /metrics in the Prometheus text format (version 0.0.4): per controller
// requests, replies, status counts, round trips, connects and link; the
// process's memory and CPU; optionally every numeric variable as a gauge.
#ifndef TARVIK_WEB_METRICS_H
#define TARVIK_WEB_METRICS_H

#include "controllers.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::web {

// Round-trip times of one controller's requests, fed from its exchange hook
// (the communication thread: only atomic adds, nothing that blocks).
class RoundTrips {
public:
    static constexpr std::array<double, 12> bounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                                   0.1,   0.2,   0.5,   1,    2,    5};
    void observe(const tarvik::runtime::Exchange &e);
    struct Snapshot {
        std::array<uint64_t, bounds.size()> cumulative{};  // requests at or under each bound
        uint64_t count = 0;
        double sumSeconds = 0;
    };
    Snapshot snapshot() const;

private:
    std::array<std::atomic<uint64_t>, bounds.size() + 1> buckets_{};  // the last: over every bound
    std::atomic<uint64_t> sumUs_{0};
};

struct MetricsSource {
    const ControllerEntry *entry;
    LinkState link;
    const RoundTrips *roundTrips;  // may be null
};

struct ServerGauges {
    size_t trendBytes = 0;
    int streams = 0;
};

// The whole page. `variables`: also tarvik_variable{...} per numeric value.
std::string metricsText(const std::vector<MetricsSource> &controllers, const ServerGauges &server,
                        bool variables);

// A label value with \, " and newline escaped.
std::string labelValue(const std::string &s);

}  // namespace tarvik::web

#endif
