// SPDX-License-Identifier: Apache-2.0
// The local copy of the controller registers: the four-area image of
// single-station mode and the per-word block cache of multi-station mode.
#ifndef TARVIK_IMAGE_IMAGE_H
#define TARVIK_IMAGE_IMAGE_H

#include "core/driver_state.h"

namespace tarvik {

// Stores the register data of a reply for the head packet of the queue.
// imageMutex held by the caller.
void storeReplyData(DriverState &t, const QByteArray &reply);

// Applies a write item's data to the current store; takes imageMutex.
void writeThrough(DriverState &t, const VarItem &item);

}  // namespace tarvik

#endif
