// SPDX-License-Identifier: Apache-2.0
#include "allow_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tarvik::sim {

// Keeps a list of IPv4 and IPv6 networks and tests senders against it. Adding a network parses the
// address and an optional prefix length and stores the pair only once both are valid, so a refused
// text leaves the list as it was. A check picks the raw address bytes out of the sender's socket
// address and compares their leading bits with the stored networks until one matches.
bool AllowList::add(const std::string &text, std::string *error)
{
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    Net net;
    net.v6 = address.find(':') != std::string::npos;
    if (inet_pton(net.v6 ? AF_INET6 : AF_INET, address.c_str(), net.bytes.data()) != 1) {
        if (error) *error = "not an IPv4 or IPv6 address: " + address;
        return false;
    }
    const int bits = net.v6 ? 128 : 32;
    net.prefix = bits;
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        char *end = nullptr;
        const long n = std::strtol(prefix.c_str(), &end, 10);
        if (prefix.empty() || *end || n < 0 || n > bits) {
            if (error) *error = "prefix length must be 0.." + std::to_string(bits) + ": " + text;
            return false;
        }
        net.prefix = static_cast<int>(n);
    }
    nets_.push_back(net);
    return true;
}

bool AllowList::matches(const Net &net, bool v6, const uint8_t *bytes)
{
    if (net.v6 != v6) return false;
    const int whole = net.prefix / 8, rest = net.prefix % 8;
    if (std::memcmp(net.bytes.data(), bytes, size_t(whole)) != 0) return false;
    // A full-length prefix ends here; going on would read one byte past the address.
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (net.bytes[size_t(whole)] & mask) == (bytes[whole] & mask);
}

bool AllowList::allows(const sockaddr_storage &peer) const
{
    if (nets_.empty()) return true;
    const uint8_t *bytes = nullptr;
    bool v6 = false;
    if (peer.ss_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in &>(peer).sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        // A v4-mapped address carries its IPv4 bytes in the last four of sixteen, hence the offset
        // of 12.
        v6 = !IN6_IS_ADDR_V4MAPPED(&a6);
        bytes = reinterpret_cast<const uint8_t *>(&a6) + (v6 ? 0 : 12);
    } else {
        return false;
    }
    for (const Net &net : nets_)
        if (matches(net, v6, bytes)) return true;
    return false;
}

}  // namespace tarvik::sim
