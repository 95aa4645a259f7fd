// SPDX-License-Identifier: Apache-2.0
// The web panel and the HTTP API over a list of named controllers: the
// gateway hands it all of its controllers, `tarvik-host serve` its one.
// docs/http.md describes the API and the limits.
#ifndef TARVIK_WEB_WEB_SERVER_H
#define TARVIK_WEB_WEB_SERVER_H

#include "controllers.h"
#include "http_settings.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::web {

class WebServer {
public:
    WebServer(HttpSettings settings, std::vector<ControllerEntry> controllers);
    ~WebServer();  // stops
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Reads the token and TLS files, binds and serves on threads of its own.
    // False with the cause ("http.listen 127.0.0.1:8080: Address already in
    // use") when it cannot.
    bool start(std::string *error);
    void stop();
    int port() const;         // the bound port (with port 0: the one chosen)
    std::string url() const;  // "http://127.0.0.1:8080/"

    // Replaces the controllers (a reloaded configuration). Live streams are
    // ended so that pages reload the new list; returns once no request uses
    // the old list, so the caller may then destroy the old controllers.
    void setControllers(std::vector<ControllerEntry> controllers);

    // What the controller named `name` should call from its exchange hook
    // (Controller::setExchangeHook, or inside the owner's own hook) to feed
    // its round-trip histogram. It only adds to atomic counters, so it never
    // blocks the communication thread; it stays valid across setControllers.
    std::function<void(const tarvik::runtime::Exchange &)> exchangeHook(const std::string &name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::web

#endif
