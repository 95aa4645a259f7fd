// SPDX-License-Identifier: Apache-2.0
// The simulator's counters and its one log line format, shared by the fault
// injector and the server loop.
#ifndef TARVIK_SIM_LOG_H
#define TARVIK_SIM_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvik::sim {

// Counts events in atomics, which threads can raise without a lock, prints printf-style messages
// to stderr as prefixed lines when verbose, and renders bytes as hex text.
struct Counters {
    std::atomic<uint64_t> requests{0}, replies{0}, refused{0}, dropped{0}, faulted{0}, connections{0};
    std::atomic<uint64_t> turnedAway{0}, idleClosed{0}, stalledClosed{0}, evicted{0}, heldDropped{0}, notAllowed{0};
    std::atomic<uint64_t> open{0}, duplicated{0};
};

class Log {
public:
    explicit Log(bool verbose) : verbose_(verbose) {}
    bool verbose() const { return verbose_; }

    // The format is argument 2 because the implicit this is argument 1.
    void operator()(const char *format, ...) const __attribute__((format(printf, 2, 3)))
    {
        if (!verbose_) return;
        // vsnprintf cuts a longer message to 511 characters plus the NUL.
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::fprintf(stderr, "tarvik-sim: %s\n", line);
    }

private:
    bool verbose_;
};

inline std::string hexDump(const uint8_t *bytes, size_t size, size_t limit = 40)
{
    std::string out;
    // Two digits, a space and the NUL fill it exactly.
    char buf[4];
    for (size_t i = 0; i < size && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
    }
    // With the default limit, 41 bytes print as 40 and the dots.
    if (size > limit) out += "...";
    return out;
}

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_LOG_H
