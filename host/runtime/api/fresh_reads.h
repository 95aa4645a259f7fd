// SPDX-License-Identifier: Apache-2.0
// Whether chosen variables have been read by requests that started after a
// moment: every word each covers came in a good reply to such a request (a
// one-shot read or a cyclic one), or its requests were abandoned.
#ifndef TARVIK_RUNTIME_API_FRESH_READS_H
#define TARVIK_RUNTIME_API_FRESH_READS_H

#include "comm_loop.h"

#include <cstdint>
#include <vector>

namespace tarvik::runtime {

class FreshReads {
public:
    struct Range {
        int station, area, firstWord, words;
    };
    // `sinceMs` on the loop's clock; ranges as the requests' items count words.
    FreshReads(int64_t sinceMs, bool multiStation, const std::vector<Range> &ranges);
    void exchanged(const host::ExchangeEvent &ev);
    bool read(size_t i) const { return parts_[i].read; }
    bool failed(size_t i) const { return !parts_[i].read && parts_[i].abandons > 0; }
    bool finished() const;  // each read or failed
    size_t size() const { return parts_.size(); }

private:
    struct Part {
        Range range;
        std::vector<bool> seen;
        int abandons = 0;
        bool read = false;
    };
    int64_t sinceMs_;
    bool multiStation_;
    std::vector<Part> parts_;
};

}  // namespace tarvik::runtime

#endif
