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

// Length of the request at the start of `bytes`, once enough of it has
// arrived to tell: 0 when more bytes are needed, -1 when the start is no
// request at all (the stream cannot be resynchronised).
long requestLength(const uint8_t *bytes, size_t size, Format format);

// Validates and answers one complete request. A format A request serves
// `formatAStation` (the format carries no station).
Outcome handleRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_PROTOCOL_H
