// SPDX-License-Identifier: Apache-2.0
// The server's routes over its current list of controllers. Internal to
// the web server: the handlers see the list through ServedState, which a
// reload swaps whole.
#ifndef TARVIK_WEB_API_H
#define TARVIK_WEB_API_H

#include "controllers.h"
#include "http_settings.h"
#include "live_feed.h"
#include "metrics.h"
#include "token.h"
#include "trend.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace tarvik::web {

struct ServedState {
    std::vector<ControllerEntry> ctls;
    std::vector<std::shared_ptr<RoundTrips>> roundTrips;  // one per controller
    std::unique_ptr<TrendStore> trend;
    std::unique_ptr<LiveFeed> feed;
    int indexOf(const std::string &name) const;
};

struct ApiContext {
    HttpSettings settings;
    Token token;
    bool readsNeedToken = false;  // listening beyond loopback
    bool loopbackOnly = false;    // Host must name loopback (no DNS rebinding)
    std::atomic<int> streams{0};
    std::function<std::shared_ptr<ServedState>()> state;
};

void installRoutes(httplib::Server &server, ApiContext &ctx);

}  // namespace tarvik::web

#endif
