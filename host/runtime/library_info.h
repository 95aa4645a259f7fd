// SPDX-License-Identifier: Apache-2.0
// What `--version` says about the driver library: where it is and its
// SONAME, read from the file's ELF dynamic section.
#ifndef TARVIK_HOST_LIBRARY_INFO_H
#define TARVIK_HOST_LIBRARY_INFO_H

#include <string>

namespace tarvik::host {

// The DT_SONAME of an ELF shared object (32 or 64 bit, this machine's byte
// order). "" with a reason in *error when the file is unreadable, not such
// an object, or has no SONAME.
std::string elfSoname(const std::string &path, std::string *error);

}  // namespace tarvik::host

#endif
