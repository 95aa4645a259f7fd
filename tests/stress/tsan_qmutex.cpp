// SPDX-License-Identifier: Apache-2.0
// Tells ThreadSanitizer about QMutex. Qt's library is not instrumented, so
// without this every access guarded by a QMutex would be reported as a race
// (and no lock-order inversion could be seen). The driver's calls bind to
// these definitions; each forwards to Qt's own and marks the lock edges.
// Compiled into the stress test of the ThreadSanitizer build only.
#include <QtCore/QMutex>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <class Fn>
Fn qtSymbol(const char *name) {
    void *fn = dlvsym(RTLD_NEXT, name, "Qt_5");
    if (!fn) fn = dlsym(RTLD_NEXT, name);
    if (!fn) __builtin_trap();
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    static const auto real = qtSymbol<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    real(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    static const auto real = qtSymbol<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = real(this, timeout);
    __tsan_mutex_post_lock(this, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QMutex::unlock() noexcept {
    static const auto real = qtSymbol<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}
