// SPDX-License-Identifier: Apache-2.0
// Which senders the simulator answers: networks given as ADDR/PREFIX, IPv4
// or IPv6. An empty list answers everyone.
#ifndef TARVIK_SIM_ALLOW_LIST_H
#define TARVIK_SIM_ALLOW_LIST_H

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::sim {

class AllowList {
public:
    // Adds "ADDR" or "ADDR/PREFIX"; false with a reason for anything else.
    bool add(const std::string &text, std::string *error);
    bool empty() const { return nets_.empty(); }
    // An IPv4 sender reaching an IPv6 socket (::ffff:a.b.c.d) matches the
    // IPv4 networks.
    bool allows(const sockaddr_storage &peer) const;

private:
    struct Net {
        bool v6 = false;
        std::array<uint8_t, 16> bytes{};
        int prefix = 0;
    };
    static bool matches(const Net &net, bool v6, const uint8_t *bytes);
    std::vector<Net> nets_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_ALLOW_LIST_H
