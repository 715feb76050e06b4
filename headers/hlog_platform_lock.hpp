#pragma once

// The lock hlog keeps its own state under (the logger's creation, the zone's reading): the
// platform's plain mutex, constant-initialised so that a static constructor anywhere may take
// it, and without the whole of <mutex> for every unit that includes hlog. Internal to hlog;
// include hlog.hpp.

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// The slim reader/writer lock of <windows.h>, declared as <synchapi.h> declares its calls, so
// that an includer does not get the whole of <windows.h> and its macros.
struct _RTL_SRWLOCK;
extern "C" __declspec(dllimport) void __stdcall AcquireSRWLockExclusive(struct _RTL_SRWLOCK* lock);
extern "C" __declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(struct _RTL_SRWLOCK* lock);
#else
#include <pthread.h>
#endif

namespace hlog_detail {

// A mutex that is free until lock() and is never destroyed in use: one of hlog's statics.
// lock() is not noexcept: a thread a signal handler's pthread_exit ends while it waits here is
// unwound out of it, as out of std::mutex's.
class plain_lock {
public:
    constexpr plain_lock() noexcept = default;
    plain_lock(const plain_lock&) = delete;
    plain_lock& operator=(const plain_lock&) = delete;

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    void lock() {
        AcquireSRWLockExclusive(reinterpret_cast<struct _RTL_SRWLOCK*>(&word_));
    }
    void unlock() noexcept {
        ReleaseSRWLockExclusive(reinterpret_cast<struct _RTL_SRWLOCK*>(&word_));
    }

private:
    // An SRWLOCK is one pointer's worth, free when zero (SRWLOCK_INIT).
    void* word_ = nullptr;
#else
    void lock() {
        (void)pthread_mutex_lock(&mutex_);
    }
    void unlock() noexcept {
        (void)pthread_mutex_unlock(&mutex_);
    }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds `lock` for as long as it lives.
class lock_hold {
public:
    explicit lock_hold(plain_lock& lock) : lock_(lock) { lock_.lock(); }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;
    ~lock_hold() { lock_.unlock(); }

private:
    plain_lock& lock_;
};

}  // namespace hlog_detail
