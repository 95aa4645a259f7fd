// SPDX-License-Identifier: Apache-2.0
// Loading the driver through the public face, and private copies of it:
// the driver keeps its state in one object per loaded file, so a second
// controller in the process needs a second file. The copy lives in an
// anonymous memory file (a temporary file where that is not available),
// gone when the process ends.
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

namespace tarvik::runtime {

namespace {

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

}  // namespace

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
    int fd = privateCopy ? copyOf(file, &why) : -1;
    if (privateCopy && fd < 0) {
        if (error) *error = why;
        return nullptr;
    }
    const std::string opened = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : file;
    const bool ok = d->impl_->library.load(opened, &why);
    if (fd >= 0) close(fd);  // the mapping stays
    if (!ok) {
        if (error) *error = fd >= 0 ? why + " (a copy of " + file + ")" : why;
        return nullptr;
    }
    d->impl_->path = file;
    d->impl_->privateCopy = privateCopy;
    d->impl_->soname = host::elfSoname(file, &why);
    return d;
}

std::string Driver::path() const { return impl_->path; }
std::string Driver::soname() const { return impl_->soname; }
bool Driver::privateCopy() const { return impl_->privateCopy; }

}  // namespace tarvik::runtime
