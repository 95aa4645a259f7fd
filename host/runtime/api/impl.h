// SPDX-License-Identifier: Apache-2.0
// What the public classes hold behind their pointers: the runtime's own
// records. Private to the library.
#ifndef TARVIK_RUNTIME_API_IMPL_H
#define TARVIK_RUNTIME_API_IMPL_H

#include "config.h"
#include "driver_api.h"

#include <tarvik/runtime/runtime.h>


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
    std::string copyKey;  // which file, as it was, the private copy holds
    ~Impl();              // a private copy goes back for the next load of its file
    // For a controller (or a probe): false while another holds the driver
    // object, through this Driver or another load of the same file.
    bool claim();
    void release();
};

// The public form of a configured variable, and back.
Variable publicVariable(const host::VariableConfig &v);
std::string fromQt(const QString &s);

}  // namespace tarvik::runtime

#endif
