// SPDX-License-Identifier: Apache-2.0
// The gateway's web panel and HTTP API: host/web's server over the
// gateway's controllers, with each one's link as the gateway judges it.
#ifndef TARVIK_GATEWAY_WEB_PANEL_H
#define TARVIK_GATEWAY_WEB_PANEL_H

#include "node.h"
#include "plant.h"

#include <memory>
#include <vector>

namespace tarvik::web {
class WebServer;
}

namespace tarvik::gateway {

class WebPanel {
public:
    WebPanel();
    ~WebPanel();
    // Binds and serves when the plant has an "http" section; false with the
    // cause (a port taken, a token file others may read, ...).
    bool start(const HttpOptions &http, const std::vector<std::unique_ptr<Node>> &nodes, QString *error);
    // Hands a node's exchanges to the round-trip histogram; before its start.
    void observe(Node &node);
    // The list after a reload; returns once the old nodes are no longer
    // used, so they may go.
    void update(const std::vector<std::unique_ptr<Node>> &nodes);
    void stop();

private:
    std::unique_ptr<tarvik::web::WebServer> server_;
};

}  // namespace tarvik::gateway

#endif
