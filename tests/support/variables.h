// SPDX-License-Identifier: Apache-2.0
// A host variable for tests that build runtime configurations by hand.
#ifndef TARVIK_TESTS_SUPPORT_VARIABLES_H
#define TARVIK_TESTS_SUPPORT_VARIABLES_H

#include "config.h"

namespace tarvik::host::fixtures {

inline VariableConfig var(const char *name, int type, const char *address, int count, int station = -1) {
    VariableConfig v;
    v.name = name;
    v.regType = type;
    v.address = address;
    v.count = count;
    v.station = station;
    return v;
}

}  // namespace tarvik::host::fixtures

#endif
