#pragma once

// Waiting for another thread, and what a cancellation or a pthread_exit may do meanwhile: the
// pause of a spin, the sleep on a word until another thread wakes it (where the platform has
// such a wait), holding off cancellation, and the cleanup that runs as a thread is unwound.
// Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdint>

#include "hlog_platform.hpp"
#include "hlog_platform_stream.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#elif HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <pthread.h>
#endif

namespace hlog_detail {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
// Busy writers hand their lines to the stream's holder and sleep on a futex until it has
// written them. Elsewhere a busy stream is simply waited for in its own lock: Windows has a
// wait on an address only in a library of its own (Synchronization.lib), and macOS none in public.
constexpr bool combining = true;

// Sleeps while `word` holds `expected`, for about `micros` at most; a wake, a change of
// `word` or a spurious return all just end the sleep, and the caller looks again. A signal
// handler's pthread_exit may end the thread here: syscall is called as one that may unwind,
// which glibc's declaration (it cannot throw) would deny, so that the callers' cleanups run.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): futex's own order of arguments
inline void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected, long micros) {
    const timespec limit{micros / 1000000, (micros % 1000000) * 1000};
    long (*volatile call)(long, ...) = &syscall;
    (void)call(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
               &limit, nullptr, 0);
}

inline void wake(std::atomic<std::uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
}

// Holds off a cancellation of this thread while it lives. One that came meanwhile may act as
// it ends, so the unwind must be free to leave its destructor.
class no_cancel {
public:
    no_cancel() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    no_cancel(const no_cancel&) = delete;
    no_cancel& operator=(const no_cancel&) = delete;
    ~no_cancel() noexcept(false) {
        int ignored = 0;
        (void)pthread_setcancelstate(old_, &ignored);
    }

private:
    int old_ = 0;
};
#else
constexpr bool combining = false;
inline void sleep_while(std::atomic<std::uint32_t>&, std::uint32_t, long) {}
inline void wake(std::atomic<std::uint32_t>&) noexcept {}

// Nothing to hold off where busy writers do not hand their lines over.
struct no_cancel {
    no_cancel() noexcept {}
    no_cancel(const no_cancel&) = delete;
    no_cancel& operator=(const no_cancel&) = delete;
    ~no_cancel() {}
};
#endif

// ---- What runs as a thread is cancelled or ended inside WRITE_LOG. ----

#if HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_UCRT &&   \
    HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT && \
    (!defined(__cpp_exceptions) || HLOG_PLATFORM != HLOG_PLATFORM_GLIBC)
#define HLOG_C_CLEANUPS 1
#else
#define HLOG_C_CLEANUPS 0
#endif

// Calls body(); if a cancellation or a pthread_exit ends the thread inside it, calls
// cleanup(arg) on the way out. With exceptions, glibc unwinds such a thread, and the handler
// here sees it go by (and lets it go on). Built without them, glibc runs no handlers or
// destructors as it unwinds, and other C libraries (macOS's, musl) do not unwind at all: each
// calls what pthread_cleanup_push registered, as its own stdio does to let go of a stream.
// The body's normal return costs nothing but in a glibc build without exceptions (a setjmp).
template <class Body>
inline void on_unwind(void (*cleanup)(void*), void* arg, Body&& body) {
#if HLOG_C_CLEANUPS
    pthread_cleanup_push(cleanup, arg);
    body();
    pthread_cleanup_pop(0);
#elif defined(__cpp_exceptions) || defined(_CPPUNWIND)
    try {
        body();
    } catch (...) {
        cleanup(arg);
        throw;
    }
#else
    (void)cleanup;
    (void)arg;
    body();
#endif
}

// Holds off an asynchronous cancel of this thread: one that comes while hlog holds a lock or
// has half a line in the stream acts at restore_cancel_type() instead, where nothing is held,
// and not at whatever instruction it finds, which a frame with cleanups cannot be unwound
// from. A deferred cancel still acts at a write that blocks, as it would in printf. Returns
// what restore_cancel_type() puts back. With one thread, nothing can cancel this one.
inline int hold_off_async_cancel() {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    return 0;
#else
    int type = PTHREAD_CANCEL_DEFERRED;
    // cppcheck-suppress knownConditionTrueFalse ; constant only without glibc's flag
    if (!single_threaded()) {
        (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    }
    return type;
#endif
}

// The cancel that came meanwhile acts here, and unwinds the thread out of this call.
inline void restore_cancel_type(int type) {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    (void)type;
#else
    if (type == PTHREAD_CANCEL_ASYNCHRONOUS) {
        // The caller's own choice, put back as it was.
        // NOLINTNEXTLINE(cert-pos47-c,concurrency-thread-canceltype-asynchronous)
        (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
    }
#endif
}

}  // namespace hlog_detail
