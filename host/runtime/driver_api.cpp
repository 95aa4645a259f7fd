// SPDX-License-Identifier: Apache-2.0
#include "driver_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tarvik::host {

// Loads a driver library with dlopen, fills a DriverApi with its function pointers, and works out
// where to look when no path is given. findDefaultDriver picks a path from
// defaultDriverCandidates, and load then opens it and resolves each symbol in turn. The handle,
// table and path are stored together only after all symbols resolve, so api() does not expose a
// partly filled table. A library that loaded stays mapped after its DriverLibrary is gone.
DriverLibrary::~DriverLibrary() {
    // Deliberately not dlclose()d: the driver's static object may still be
    // referenced by packets or records the host holds until exit.
}

namespace {
// The cast takes its type from the slot, and dlsym knows nothing of signatures, so each DriverApi
// member must match the library's real function. *slot is written only on success.
template <typename Fn>
bool resolve(void *handle, const char *name, Fn *slot, std::string *error) {
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym) {
        *error = std::string("driver lacks symbol ") + name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(sym);
    return true;
}
}  // namespace

bool DriverLibrary::load(const std::string &path, std::string *error) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Kept in a variable because dlerror clears its message when read; a second call could
        // return null.
        const char *why = dlerror();
        *error = "cannot load driver " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    DriverApi api;
    // The chain stops at the first missing symbol, so *error names that one.
    bool ok = resolve(handle, "SetComInfo", &api.SetComInfo, error) &&
              resolve(handle, "RegistCallBackFuncIntf", &api.RegistCallBackFuncIntf, error) &&
              resolve(handle, "FlashLocalRegister", &api.FlashLocalRegister, error) &&
              resolve(handle, "QueryFinishFlag", &api.QueryFinishFlag, error) &&
              resolve(handle, "ComCommunication", &api.ComCommunication, error) &&
              resolve(handle, "DataCom", &api.DataCom, error) &&
              resolve(handle, "PLCAddressChangeIntef", &api.PLCAddressChangeIntef, error) &&
              resolve(handle, "ReCreatReadVarList", &api.ReCreatReadVarList, error) &&
              resolve(handle, "AddListReadVar", &api.AddListReadVar, error) &&
              resolve(handle, "AddListWriteVar", &api.AddListWriteVar, error) &&
              resolve(handle, "AddListOnceReadVar", &api.AddListOnceReadVar, error) &&
              resolve(handle, "GetRegisterData", &api.GetRegisterData, error) &&
              resolve(handle, "SetRegisterData", &api.SetRegisterData, error);
    if (!ok) {
        *error += " (" + path + ")";
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    api_ = api;
    path_ = path;
    return true;
}

std::vector<std::string> defaultDriverCandidates() {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it. If it fails, the search falls
    // back to the current directory.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = '\0';
        std::string p(exe);
        auto slash = p.rfind('/');
        dir = slash == std::string::npos ? "." : p.substr(0, slash);
    }
    return {dir + "/libtarvik.so.1", dir + "/libtarvik.so", dir + "/../lib/libtarvik.so.1", dir + "/../lib/libtarvik.so"};
}

std::string findDefaultDriver(std::string *tried) {
    // Every place in *tried, found or not.
    std::string list, found;
    // The loop goes on after a match so that the list names every place; only the first readable
    // file is kept.
    for (const auto &c : defaultDriverCandidates()) {
        if (found.empty() && access(c.c_str(), R_OK) == 0) found = c;
        list += (list.empty() ? "" : ", ") + c;
    }
    if (tried) *tried = list;
    return found;
}

}  // namespace tarvik::host
