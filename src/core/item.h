// SPDX-License-Identifier: Apache-2.0
// Copying an item without reference-count traffic where none is needed.
#ifndef TARVIK_CORE_ITEM_H
#define TARVIK_CORE_ITEM_H

#include <tarvik/tarvik.h>

namespace tarvik {

// `to` = `from`, the Qt values assigned only when `to` does not share them
// already (as it does when the same block comes round again). Without
// `withData`, `to.data` is left null instead.
inline void assignItem(VarItem &to, const VarItem &from, bool withData = true) {
    to.requestKind = from.requestKind;
    to.requestId = from.requestId;
    to.isWrite = from.isWrite;
    to.formatStamp = from.formatStamp;
    to.configStamp = from.configStamp;
    to.status = from.status;
    if (!to.label.isSharedWith(from.label)) to.label = from.label;
    if (!to.addressText.isSharedWith(from.addressText)) to.addressText = from.addressText;
    to.regType = from.regType;
    to.startAddress = from.startAddress;
    to.station = from.station;
    to.count = from.count;
    to.storeMark = from.storeMark;
    to.reserved = from.reserved;
    if (!withData) {
        if (!to.data.isNull()) to.data = QByteArray();
    } else if (!to.data.isSharedWith(from.data)) {
        to.data = from.data;
    }
}

}  // namespace tarvik

#endif
