// SPDX-License-Identifier: Apache-2.0
// The simulator's protocol core: framing and answering of both request
// formats, pure functions over a register store, so tests and fuzzers drive
// it without sockets.
#ifndef TARVIK_SIM_PROTOCOL_H
#define TARVIK_SIM_PROTOCOL_H

#include "tarvik/sim/registers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::sim {

enum class Format { automatic, A, B };

// What handleRequest did with one request.
struct Outcome {
    bool answered = false;       // false: refused, no reply
    std::vector<uint8_t> reply;  // exact reply bytes when answered
    std::string refusal;         // reason when refused
    int station = 0;
    bool isWrite = false;
};

// The largest request of either format: a format A write of 65535 words.
constexpr size_t kMaxRequest = 30 + 2 * 65535;

// Length of the request at the start of `bytes`, once enough of it has
// arrived to tell: 0 when more bytes are needed, -1 when the start is no
// request at all (a stream cannot find its next request). A request whose
// length is known may still be refused by handleRequest; a stream skips it.
long requestLength(const uint8_t *bytes, size_t size, Format format);

// What answerRequest did with one request; the refusal is a static text.
struct Answer {
    bool answered = false;
    const char *refusal = nullptr;
    int station = 0;
    bool isWrite = false;
};

// Validates and answers one complete request in place: the reply is written
// into `reply`, whose capacity is reused, so a server allocates nothing per
// request. The register store is locked once. `reply` is empty when refused.
// `served`, when given and not empty, lists the stations that answer: a
// request for any other is refused before it touches a register, and gets
// no reply, as from a station that is not on the line.
Answer answerRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation,
                     std::vector<uint8_t> &reply, const std::vector<int> *served = nullptr);

// answerRequest for a stream reader that has framed the request already:
// `size` must be what requestLength gave for these bytes.
Answer answerFramed(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation,
                    std::vector<uint8_t> &reply, const std::vector<int> *served = nullptr);

// The same with a fresh reply, for tests and fuzzers. A format A request
// serves `formatAStation` (the format carries no station).
Outcome handleRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_PROTOCOL_H
