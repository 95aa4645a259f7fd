// SPDX-License-Identifier: Apache-2.0
// Scoped locking of the driver's mutexes.
#ifndef TARVIK_CORE_LOCK_H
#define TARVIK_CORE_LOCK_H

#include <QtCore/QMutex>

#if defined(__SANITIZE_THREAD__)
#define TARVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIK_TSAN 1
#endif
#endif

#ifdef TARVIK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tarvik {

// QMutex locks through futexes that ThreadSanitizer does not see, so under
// it every lock and unlock is also announced as an acquire and a release.
class Lock {
public:
    explicit Lock(QMutex &mutex) : mutex_(mutex) {
        mutex_.lock();
#ifdef TARVIK_TSAN
        __tsan_acquire(&mutex_);
#endif
    }
    ~Lock() {
#ifdef TARVIK_TSAN
        __tsan_release(&mutex_);
#endif
        mutex_.unlock();
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    QMutex &mutex_;
};

}  // namespace tarvik

#endif
