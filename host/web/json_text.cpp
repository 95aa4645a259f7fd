// SPDX-License-Identifier: Apache-2.0
#include "json_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarvik::web {

void appendJsonString(std::string *out, const std::string &s) {
    out->push_back('"');
    // Taken as unsigned, the bytes of a UTF-8 sequence are 0x80 or more and pass through
    // unchanged; as signed chars they would test below 0x20.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(char(c));
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out->append(buf);
        } else {
            out->push_back(char(c));
        }
    }
    out->push_back('"');
}

std::string jsonString(const std::string &s) {
    std::string out;
    appendJsonString(&out, s);
    return out;
}

void appendJsonNumber(std::string *out, double v) {
    if (!std::isfinite(v)) return out->append("null"), void();
    char buf[32];
    // At most nine significant digits are kept: 1234567890123 is written 1.23456789e+12.
    snprintf(buf, sizeof buf, "%.9g", v);
    out->append(buf);
}

std::string isoTime(int64_t ms) {
    if (ms < 0) return std::string();
    // 1500 ms splits into 1 s here and 500 ms below, giving 1970-01-01T00:00:01.500Z.
    const time_t secs = time_t(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

}  // namespace tarvik::web
