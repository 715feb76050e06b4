#pragma once

// Waiting for another thread, and what a cancellation, a pthread_exit or a signal handler may
// do meanwhile: the pause of a spin, a sleep until a word changes, whether busy writers hand
// their lines over, holding off cancellation and signals, and the cleanup that runs as a
// thread leaves a call without returning.
// Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdint>

#include "hlog_platform.hpp"
#include "hlog_platform_stream.hpp"

#if HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_UCRT && HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace hlog_detail {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The processors this thread may run on (as taskset or a container's cpuset leaves them);
// 1 where that cannot be asked.
inline unsigned processors() {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && defined(CPU_COUNT)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return 1;
#elif HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<unsigned>(online) : 1;
#else
    return 1;
#endif
}

// Sleeps while `word` still reads `seen`, until a wake on it that names one of `bits` (or a
// signal, or for no reason at all: the caller looks again). No time limit. Only where writers
// hand their lines over (see combining) is a thread ever put to sleep here.
inline void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                        std::uint32_t bits) {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    (void)syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word),
                  FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, bits);
#else
    (void)word;
    (void)seen;
    (void)bits;
    spin_pause();
#endif
}

// Wakes every thread asleep in sleep_while() on `word` for one of `bits`, or one thread of
// them, whichever it be, when `one` is set.
inline void wake_sleeping(std::atomic<std::uint32_t>& word, std::uint32_t bits, bool one) {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE,
                  one ? 1 : 0x7fffffff, nullptr, nullptr, bits);
#else
    (void)word;
    (void)bits;
    (void)one;
#endif
}

// A few microseconds off the processor (`nanoseconds`, under a second) while another thread
// finishes a write or lets go of a lock; safe in a signal handler. Where there is no such
// sleep, a short spin. Not noexcept: the sleep is a cancellation point (see on_unwind).
inline void nap(long nanoseconds = 20000) {
#if HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_UCRT && HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT
    const timespec pause{0, nanoseconds};
    (void)nanosleep(&pause, nullptr);
#else
    (void)nanoseconds;
    for (int spin = 0; spin < 256; ++spin) {
        spin_pause();
    }
#endif
}

// Busy writers hand their finished lines to the stream's holder, which writes them, and wait in
// the stream's own lock, tried and waited for as glibc's is (see stream_hold), so that its
// release, whoever lets go, wakes them. Elsewhere a busy stream is simply waited for in its
// lock, and each line written by its own thread: the lock there cannot be told for certain
// held or not from a cleanup, nor its waiters woken but by its release.
constexpr bool combining = HLOG_PLATFORM == HLOG_PLATFORM_GLIBC;

// Holds off a deferred cancellation of this thread, until let_cancel() puts back what this
// returns; one that came meanwhile acts there. Plain calls, with no destructor, so that the
// frames that use them can be unwound from any instruction (see on_unwind).
inline int hold_off_cancel() {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    int state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    return state;
#else
    return 0;
#endif
}

inline void let_cancel(int state) {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    int ignored = 0;
    (void)pthread_setcancelstate(state, &ignored);
#else
    (void)state;
#endif
}

// ---- What runs as a thread leaves WRITE_LOG without returning. ----

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
// The cleanups of glibc's own stdio: a chain of records on the thread's stack, which glibc runs
// both as it unwinds the thread (a cancellation, a pthread_exit) and as a longjmp leaves the
// frames that hold them (a signal handler's siglongjmp out of a fault, say). Its header no
// longer declares the two calls; the library exports them still.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer,
                                      void (*routine)(void*), void* arg) noexcept;
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute) noexcept;
#endif

// Calls body(); if the thread leaves it without returning, calls cleanup(arg) on the way out.
//
// glibc runs the cleanup when a cancellation or a pthread_exit unwinds the thread, and when a
// longjmp leaves body(), as its own stdio lets go of a stream. The unwind goes through every
// frame between wherever it started and this one, so none of hlog's frames down there has
// anything for the unwinder to run: no destructors, no try blocks, and nothing noexcept that
// calls out, which the compiler marks as frames the unwind may not leave. An unwind that
// started at an instruction of such a frame that is not a call would end the process through
// std::terminate; these frames it leaves as they are, and the cleanup alone undoes what the
// call had taken. The same holds built without exceptions.
//
// Other C libraries (macOS's, musl) do not unwind at all: they call what pthread_cleanup_push
// registered, for a cancellation or a pthread_exit, and nothing for a longjmp. Windows has
// neither.
template <class Body>
inline void on_unwind(void (*cleanup)(void*), void* arg, Body&& body) {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    _pthread_cleanup_buffer record;
    _pthread_cleanup_push(&record, cleanup, arg);
    body();
    _pthread_cleanup_pop(&record, 0);
#elif HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || HLOG_PLATFORM == HLOG_PLATFORM_POSIX
    pthread_cleanup_push(cleanup, arg);
    body();
    pthread_cleanup_pop(0);
#else
    (void)cleanup;
    (void)arg;
    body();
#endif
}

// Holds off an asynchronous cancel of this thread: one that comes while hlog is inside the C
// library (whose calls but a few must not be cut into) acts at restore_cancel_type() instead,
// as printf holds one off for its own call. A deferred cancel still acts at a write that
// blocks, as it would in printf. Returns what restore_cancel_type() puts back. With one
// thread, nothing can cancel this one.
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

// The signals this thread had blocked, for let_signals() to put back.
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
using signal_set = int;
#else
using signal_set = sigset_t;
#endif

// Holds off every signal a program sends (not the faults the processor raises) while the
// thread is in a C library call that takes a lock of the library's own, such as the time
// zone's: a handler that ended the thread there, or jumped out, would leave that lock held for
// every other thread. Two system calls, for what runs once a second.
inline signal_set hold_off_signals() noexcept {
    signal_set before{};
#if HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_UCRT && HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT
    sigset_t all;
    sigfillset(&all);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    for (const int fault : faults) {
        sigdelset(&all, fault);
    }
    (void)pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
    return before;
}

inline void let_signals(const signal_set& before) noexcept {
#if HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_UCRT && HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
#else
    (void)before;
#endif
}

}  // namespace hlog_detail
