// SPDX-License-Identifier: Apache-2.0
// Access to the host's ComInfo record.
#ifndef TARVIK_CORE_COMINFO_H
#define TARVIK_CORE_COMINFO_H

#include "core/driver_state.h"

namespace tarvik {

// ComInfo words are read and written from several host threads (the
// configuration by list and value calls, counters by the communication
// loop), so each access is one relaxed atomic load or store of that word.
// Without a record every word reads 0 and writes go nowhere.
inline int32_t comInfoWord(const ComInfo *info, int word) {
    return info ? __atomic_load_n(&info->word[word], __ATOMIC_RELAXED) : 0;
}
inline void setComInfoWord(ComInfo *info, int word, int32_t value) {
    if (info) __atomic_store_n(&info->word[word], value, __ATOMIC_RELAXED);
}
inline int32_t comInfoWord(const DriverState &t, int word) { return comInfoWord(t.comInfo, word); }
inline void setComInfoWord(DriverState &t, int word, int32_t value) { setComInfoWord(t.comInfo, word, value); }

}  // namespace tarvik

#endif
