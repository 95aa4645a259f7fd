// SPDX-License-Identifier: Apache-2.0
// What an epoll event's pointer names when it is not a connection, and the
// sizes the loop's files share.
#ifndef TARVIK_SIM_SERVER_TAGS_H
#define TARVIK_SIM_SERVER_TAGS_H

#include <cstddef>

namespace tarvik::sim {

namespace tags {
inline char tagBytes[3];
inline void *const wake = &tagBytes[0];
inline void *const listener = &tagBytes[1];
inline void *const datagrams = &tagBytes[2];
}  // namespace tags

constexpr size_t kDatagramMax = 65536;
constexpr int kDatagramBatch = 4;  // received with one call
constexpr size_t kScratchBytes = kDatagramMax * kDatagramBatch;
constexpr size_t kStreamChunk = 65536;  // one TCP receive

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_SERVER_TAGS_H
