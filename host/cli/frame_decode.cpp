// SPDX-License-Identifier: Apache-2.0
#include "frame_decode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace tarvik::host {

namespace {
unsigned le16(const uint8_t *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
unsigned be16(const uint8_t *p) { return unsigned(p[0]) << 8 | unsigned(p[1]); }
int32_t be32(const uint8_t *p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string describeA(const uint8_t *b, size_t n) {
    if (n < 30) return fmt("A: short frame (%zu bytes)", n);
    std::string s;
    unsigned start = le16(b + 22), field = le16(b + 28);
    // The area as configured (register type mod 4), with the code the frame carries.
    std::string area = fmt("area=%u (code %u)", b[20] == 0 ? 3u : b[20] <= 3 ? b[20] - 1u : 0u, b[20]);
    if (b[20] > 3) area = fmt("area=? (code %u)", b[20]);
    switch (b[4]) {
    case 0x14: s = fmt("A read %s start=%u count=%u", area.c_str(), start, field); break;
    case 0x15: {
        s = fmt("A word-write %s start=%u count=%u values=", area.c_str(), start, field);
        for (size_t i = 30; i + 1 < n && i < 30 + 2 * 8; i += 2) s += fmt("%s%u", i == 30 ? "" : ",", le16(b + i));
        if (n > 30 + 2 * 8) s += ",...";
        break;
    }
    case 0x16: {
        if (n < 32) return fmt("A bit-write: short frame (%zu bytes)", n);
        unsigned andMask = field, orMask = le16(b + 30), bit = 0;
        while (bit < 16 && (andMask >> bit & 1)) ++bit;
        s = fmt("A bit-write %s word=%u bit=%u value=%u", area.c_str(), start, bit, orMask ? 1u : 0u);
        break;
    }
    default: s = fmt("A code 0x%02X %s start=%u field=%u", b[4], area.c_str(), start, field);
    }
    if (b[3] != uint8_t(n - 4)) s += fmt(" [length byte %u, expected %zu]", b[3], (n - 4) & 0xFF);
    return s;
}

std::string describeB(const uint8_t *b, size_t n) {
    if (n < 22) return fmt("B: short frame (%zu bytes)", n);
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < n; ++i) sum += b[i];
    bool write = b[2] != 0;
    std::string s = fmt("B %s kind=%u tag=%u station=%u type=%u start=%d count=%u mark=%d", write ? "write" : "read",
                        b[1], b[3], b[4], be16(b + 5), be32(b + 7), be16(b + 11), be32(b + 13));
    if (write) s += fmt(" data=%s", hexBytes(b + 21, n - 22).c_str());
    s += (sum & 0xFF) == b[n - 1] ? " sum ok" : fmt(" [sum 0x%02X, frame has 0x%02X]", sum & 0xFF, b[n - 1]);
    return s;
}
}  // namespace

std::string hexBytes(const uint8_t *bytes, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s += fmt(i ? " %02x" : "%02x", bytes[i]);
    return s;
}

std::vector<std::string> hexLines(const uint8_t *bytes, size_t size, size_t perLine) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < size; i += perLine) lines.push_back(hexBytes(bytes + i, std::min(perLine, size - i)));
    return lines;
}

std::string describeRequest(const uint8_t *bytes, size_t size, int frameFormat) {
    return frameFormat == 0 ? describeA(bytes, size) : describeB(bytes, size);
}

std::string describeReply(const std::vector<uint8_t> &reply, int expected, bool isRead) {
    if (reply.empty()) return "no reply";
    std::string s = fmt("%zu of %d bytes", reply.size(), expected);
    if (isRead && int(reply.size()) == expected && reply.size() > 30) {
        s += ", words";
        size_t shown = 0;
        for (size_t i = 30; i + 1 < reply.size(); i += 2, ++shown) {
            if (shown == 16) {
                s += " ...";
                break;
            }
            s += fmt(" %u", le16(&reply[i]));
        }
    }
    return s;
}

}  // namespace tarvik::host
