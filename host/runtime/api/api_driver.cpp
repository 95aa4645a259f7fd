// SPDX-License-Identifier: Apache-2.0
// Loading the driver through the public face, and private copies of it:
// the driver keeps its state in one object per loaded file, so a second
// controller in the process needs a second file. The copy lives in an
// anonymous memory file (a temporary file where that is not available),
// gone when the process ends. A copy is never unloaded: once its Driver is
// gone it waits for the next private load of the same file, so a process
// that opens and closes controllers holds no more copies than it ever used
// at once.
#include "impl.h"

#include "library_info.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace tarvik::runtime {

namespace {

std::mutex &registryMutex() {
    static std::mutex m;
    return m;
}
// The driver objects a controller or a probe holds, by dlopen handle.
std::set<void *> &claimed() {
    static std::set<void *> s;
    return s;
}
// Private copies no Driver holds, by the file they copy (copyKey).
std::vector<std::pair<std::string, host::DriverLibrary>> &idleCopies() {
    static std::vector<std::pair<std::string, host::DriverLibrary>> v;
    return v;
}

// The file as it is now: a copy of an older version is not reused.
std::string copyKey(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool takeIdleCopy(const std::string &key, host::DriverLibrary *into) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto &idle = idleCopies();
    for (auto it = idle.begin(); it != idle.end(); ++it)
        if (it->first == key) {
            *into = std::move(it->second);
            idle.erase(it);
            return true;
        }
    return false;
}

std::string dirOf(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The folder this library was loaded from: where an installed driver sits
// beside it, whatever program (an interpreter, say) loaded both.
// "" when this code is linked into the program (whose folder the search
// has already).
std::string ownDir() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&ownDir), &info) || !info.dli_fname || !*info.dli_fname) return "";
    char self[PATH_MAX], own[PATH_MAX];
    if (!realpath(info.dli_fname, own)) return "";
    if (realpath("/proc/self/exe", self) && strcmp(self, own) == 0) return "";
    return dirOf(own);
}

bool copyAll(int from, int to) {
    char buf[1 << 16];
    for (ssize_t n; (n = read(from, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
    return true;
}

// A file descriptor holding a copy of `path`, or -1 with *error.
int copyOf(const std::string &path, std::string *error) {
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = "cannot read driver " + path + ": " + strerror(errno);
        return -1;
    }
    int out = memfd_create("tarvik-driver", MFD_CLOEXEC);
    if (out < 0) {
        const char *tmp = getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvik-driver-XXXXXX";
        out = mkostemp(name.data(), O_CLOEXEC);
        if (out >= 0) unlink(name.c_str());
    }
    if (out < 0 || !copyAll(in, out)) {
        *error = "cannot copy driver " + path + ": " + strerror(errno);
        if (out >= 0) close(out);
        out = -1;
    }
    close(in);
    return out;
}

// A new private copy of `file` loaded into `into`. Its descriptor stays
// open: the loader knows the copy by the name /proc/self/fd/N and would
// take a later file opened under that number for the copy already loaded.
bool loadCopy(const std::string &file, host::DriverLibrary *into, std::string *error) {
    std::string why;
    const int fd = copyOf(file, &why);
    if (fd < 0) return *error = why, false;
    if (into->load("/proc/self/fd/" + std::to_string(fd), &why)) return true;
    close(fd);
    *error = why + " (a copy of " + file + ")";
    return false;
}

}  // namespace

Driver::Impl::~Impl() {
    if (!privateCopy || !library.handle() || copyKey.empty()) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    idleCopies().emplace_back(copyKey, std::move(library));
}

bool Driver::Impl::claim() {
    std::lock_guard<std::mutex> lock(registryMutex());
    return claimed().insert(library.handle()).second;
}

void Driver::Impl::release() {
    std::lock_guard<std::mutex> lock(registryMutex());
    claimed().erase(library.handle());
}

Driver::Driver() : impl_(std::make_unique<Impl>()) {}
Driver::~Driver() = default;

std::vector<std::string> Driver::searchPath() {
    std::vector<std::string> places = host::defaultDriverCandidates();
    if (std::string own = ownDir(); !own.empty())
        for (const char *name : {"/libtarvik.so.1", "/libtarvik.so"})
            // Linked into the program itself, its folder is already there.
            if (std::find(places.begin(), places.end(), own + name) == places.end()) places.push_back(own + name);
    return places;
}

std::string Driver::findDefault(std::string *tried) {
    std::string list;
    for (const auto &p : searchPath()) {
        if (access(p.c_str(), R_OK) == 0) return p;
        list += (list.empty() ? "" : ", ") + p;
    }
    if (tried) *tried = list;
    return "";
}

std::string Driver::sonameOf(const std::string &path, std::string *error) {
    std::string why, soname = host::elfSoname(path, &why);
    if (soname.empty() && error) *error = why;
    return soname;
}

std::shared_ptr<Driver> Driver::load(const std::string &path, bool privateCopy, std::string *error) {
    std::string why, file = path;
    if (file.empty() && (file = findDefault(&why)).empty()) {
        if (error) *error = "no driver library found (looked for " + why + ")";
        return nullptr;
    }
    std::shared_ptr<Driver> d(new Driver);
    Impl &impl = *d->impl_;
    const std::string key = privateCopy ? copyKey(file) : std::string();
    const bool ok = privateCopy ? (!key.empty() && takeIdleCopy(key, &impl.library)) ||
                                      loadCopy(file, &impl.library, &why)
                                : impl.library.load(file, &why);
    if (!ok) {
        if (error) *error = why;
        return nullptr;
    }
    impl.path = file;
    impl.privateCopy = privateCopy;
    impl.copyKey = key;
    impl.soname = host::elfSoname(file, &why);
    return d;
}

std::string Driver::path() const { return impl_->path; }
std::string Driver::soname() const { return impl_->soname; }
bool Driver::privateCopy() const { return impl_->privateCopy; }

}  // namespace tarvik::runtime
