// SPDX-License-Identifier: Apache-2.0
// What the public classes hold behind their pointers: the runtime's own
// records. Private to the library.
#ifndef TARVIK_RUNTIME_API_IMPL_H
#define TARVIK_RUNTIME_API_IMPL_H

#include "config.h"
#include "driver_api.h"

#include <tarvik/runtime/runtime.h>

#include <atomic>

// The records behind the public classes stay out of the exported API.
#define TARVIK_RUNTIME_LOCAL __attribute__((visibility("hidden")))

namespace tarvik::runtime {

struct TARVIK_RUNTIME_LOCAL Config::Impl {
    host::HostConfig config;
    std::vector<Variable> variables;  // config.variables in the public form
    void fill(host::HostConfig c);
};

struct TARVIK_RUNTIME_LOCAL Driver::Impl {
    host::DriverLibrary library;
    std::string path, soname;
    bool privateCopy = false;
    std::atomic<bool> inUse{false};  // a controller drives it
};

// The public form of a configured variable, and back.
Variable publicVariable(const host::VariableConfig &v);
std::string fromQt(const QString &s);

}  // namespace tarvik::runtime

#endif
