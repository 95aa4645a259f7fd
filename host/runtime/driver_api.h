// SPDX-License-Identifier: Apache-2.0
// The driver library's exported functions, resolved by name at run time.
#ifndef TARVIK_HOST_DRIVER_API_H
#define TARVIK_HOST_DRIVER_API_H

#include <tarvik/tarvik.h>

#include <string>
#include <vector>

namespace tarvik::host {

struct DriverApi {
    void (*SetComInfo)(ComInfo *) = nullptr;
    void (*RegistCallBackFuncIntf)(ItemCallback, FailCallback) = nullptr;
    void (*FlashLocalRegister)(int, int, int) = nullptr;
    int (*QueryFinishFlag)() = nullptr;
    RequestPacket *(*ComCommunication)() = nullptr;
    ResultRecord *(*DataCom)(QByteArray *, int) = nullptr;
    int (*PLCAddressChangeIntef)(unsigned int, QString *) = nullptr;
    int (*ReCreatReadVarList)(QList<HostVarEntry *> *) = nullptr;
    int (*AddListReadVar)(VarItem *) = nullptr;
    int (*AddListWriteVar)(VarItem *, int) = nullptr;
    int (*AddListOnceReadVar)(VarItem *, int) = nullptr;
    int (*GetRegisterData)(void *, int, QString *, int, QByteArray *, int) = nullptr;
    int (*SetRegisterData)(QString *, int, QString *, int, QByteArray *, int, int, int) = nullptr;
};

// A loaded copy of the library. Each dlopen of a distinct file is a distinct
// driver instance (the library keeps its state in one static object).
class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;
    DriverLibrary(DriverLibrary &&) = default;  // the library stays loaded either way
    DriverLibrary &operator=(DriverLibrary &&) = default;

    // Loads `path` and resolves every function; on failure returns false
    // with a one-line reason and leaves nothing loaded.
    bool load(const std::string &path, std::string *error);
    const DriverApi &api() const { return api_; }
    const std::string &path() const { return path_; }
    // The dlopen handle: equal for two loads of one file, which share one
    // driver object.
    void *handle() const { return handle_; }

private:
    void *handle_ = nullptr;
    DriverApi api_;
    std::string path_;
};

// Where the library is looked for when no path is given: beside the
// executable, then in ../lib/ relative to it; libtarvik.so.1 before
// libtarvik.so in each. Returns the first that exists, or ""; *tried gets
// every place, found or not.
std::string findDefaultDriver(std::string *tried);
// Those places, in order.
std::vector<std::string> defaultDriverCandidates();

}  // namespace tarvik::host

#endif
