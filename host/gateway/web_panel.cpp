// SPDX-License-Identifier: Apache-2.0
#include "web_panel.h"

#ifdef TARVIK_GATEWAY_WITH_WEB
#include "web_server.h"

#include <cerrno>
#include <cstring>
#endif

namespace tarvik::gateway {

// Puts the gateway's nodes on a web server and keeps that server's life in server_. start() copies
// the settings, builds an entry for each node and hooks the server to each node's exchanges;
// update() hands over a new set of entries when the nodes change. A null server_ means no panel,
// and then observe(), update() and stop() do nothing.
WebPanel::WebPanel() = default;
WebPanel::~WebPanel() { stop(); }

#ifdef TARVIK_GATEWAY_WITH_WEB
namespace {

std::vector<web::ControllerEntry> entries(const std::vector<std::unique_ptr<Node>> &nodes) {
    std::vector<web::ControllerEntry> out;
    for (const auto &n : nodes) {
        // The callback captures the node's own address, not the loop's reference, which would
        // dangle after the return. The node must outlive the entry that holds it.
        const Node *node = n.get();
        out.push_back({node->name().toStdString(), node->controller(), [node] {
                           // Read anew on each call, so the panel gets the link's present state
                           // and not the one at the time the entry was made.
                           const Node::LinkView v = node->link();
                           return web::LinkState{v.phase == LinkPhase::online, linkPhaseName(v.phase), v.cause,
                                                 v.sinceMs};
                       }});
    }
    return out;
}

}  // namespace

bool WebPanel::start(const HttpOptions &http, const std::vector<std::unique_ptr<Node>> &nodes, QString *error) {
    // A panel that is not wanted counts as success.
    if (!http.enabled) return true;
    web::HttpSettings s;
    std::string why;
    if (!web::parseListen(http.listen.toStdString(), &s, &why)) return *error = QString::fromStdString(why), false;
    s.tokenFile = http.tokenFile.toStdString();
    s.certFile = http.cert.toStdString();
    s.keyFile = http.key.toStdString();
    s.variableMetrics = http.variableMetrics;
    s.trendPoints = http.trendPoints;
    s.trendIntervalMs = http.trendIntervalMs;
    server_ = std::make_unique<web::WebServer>(s, entries(nodes));
    for (const auto &n : nodes) observe(*n);
    if (server_->start(&why)) return true;
    // Dropped so that later calls see no panel.
    server_.reset();
    *error = QString::fromStdString(why);
    // Most often another program's panel (or a second gateway) on 8080.
    if (why.find(strerror(EADDRINUSE)) != std::string::npos)
        *error += QStringLiteral(": the port is taken; choose another with --http-listen HOST:PORT");
    return false;
}

void WebPanel::observe(Node &node) {
    if (server_) node.setExchangeObserver(server_->exchangeHook(node.name().toStdString()));
}

void WebPanel::update(const std::vector<std::unique_ptr<Node>> &nodes) {
    if (server_) server_->setControllers(entries(nodes));
}

void WebPanel::stop() {
    // Stopped before it is destroyed; a second stop(), as from the destructor, finds null and does
    // nothing.
    if (server_) server_->stop();
    server_.reset();
}
#else
bool WebPanel::start(const HttpOptions &http, const std::vector<std::unique_ptr<Node>> &, QString *error) {
    // Without web support only a plant that asks for the panel fails.
    if (!http.enabled) return true;
    return *error = QStringLiteral("http: built without cpp-httplib (scripts/install-deps.sh web, then rebuild)"), false;
}
void WebPanel::observe(Node &) {}
void WebPanel::update(const std::vector<std::unique_ptr<Node>> &) {}
void WebPanel::stop() {}
#endif

}  // namespace tarvik::gateway
