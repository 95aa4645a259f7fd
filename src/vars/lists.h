// SPDX-License-Identifier: Apache-2.0
// The three request lists: cyclic read blocks, writes and one-shot reads.
#ifndef TARVIK_VARS_LISTS_H
#define TARVIK_VARS_LISTS_H

#include "core/driver_state.h"

namespace tarvik {

// Entries a list takes before further appends (other than raw ones) are
// dropped.
constexpr int kListCap = 1024;

int reCreatReadVarList(DriverState &t, const QList<HostVarEntry *> *vars);
int addListReadVar(DriverState &t, const VarItem &item);
int addListWriteVar(DriverState &t, const VarItem &item, int rawAppend);
int addListOnceReadVar(DriverState &t, VarItem &item, int rawAppend);

}  // namespace tarvik

#endif
