// SPDX-License-Identifier: Apache-2.0
// Internal operations of the driver core. Every operation works on the
// driver state it is given; the exported functions pass the library's one
// static instance.
#ifndef TARVIK_DRIVER_DRIVER_H
#define TARVIK_DRIVER_DRIVER_H

#include "core/cominfo.h"

#include "core/driver_state.h"

namespace tarvik {

void setComInfo(DriverState &t, ComInfo *info);
void registerCallbacks(DriverState &t, ItemCallback item, FailCallback fail);
void flashLocalRegister(DriverState &t, int a, int b, int c);

// The communication loop.
RequestPacket *comCommunication(DriverState &t);
ResultRecord *dataCom(DriverState &t, const QByteArray *reply, int length);

// Value access for the host.
int getRegisterData(DriverState &t, int regType, const QString *addressText, int station, QByteArray *out, int count);
int setRegisterData(DriverState &t, const QString *label, int regType, const QString *addressText, int station,
                    const QByteArray *values, int count, int requestKind, int requestId);

// A failure code's offset by the item's requestKind.
int kindOffset(int requestKind);

}  // namespace tarvik

#endif
