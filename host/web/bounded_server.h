// SPDX-License-Identifier: Apache-2.0
// cpp-httplib's server with a bound on what one request may send. The
// library bounds each header line (8 KiB) but not how many lines come: one
// connection sending header lines for 8 s grew the process by 1.6 GB. Here
// each connection reads through a stream that refuses more than
// `requestBytes` per request (headers and body together), so a request
// over it is answered 400 and its connection closed.
#ifndef TARVIK_WEB_BOUNDED_SERVER_H
#define TARVIK_WEB_BOUNDED_SERVER_H

#include <httplib.h>

namespace tarvik::web {

class BoundedServer : public httplib::Server {
public:
    explicit BoundedServer(size_t requestBytes) : requestBytes_(requestBytes) {}

private:
    bool process_and_close_socket(socket_t sock) override;
    const size_t requestBytes_;
};

}  // namespace tarvik::web

#endif
