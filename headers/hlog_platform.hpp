#pragma once

// Every call hlog makes that differs between C libraries, operating systems or compilers, and
// the only header with an #if on them. Internal to hlog; include hlog.hpp.
//
// The platform is one of five, chosen once here; every other decision below follows from it:
//   glibc          Linux's GNU C library: the unlocked bulk calls, the single-thread flag, the
//                  futex, and a FILE whose buffer and flags can be read.
//   linux_other    musl and other Linux C libraries: the POSIX calls only, as on macOS. (The
//                  futex is there, but no build here tests it without glibc's unlocked calls.)
//   posix          macOS and the BSDs: the stream lock, its try-lock and putc_unlocked; no
//                  fwrite_unlocked, no single-thread flag, no futex. HLOG_POSIX_PORTABLE takes
//                  this path on Linux as well, which is how it is tested there.
//   windows_ucrt   the Windows Universal C Runtime (MSVC's, and MinGW's UCRT builds): its own
//                  stream lock and unlocked calls, and no try-lock.
//   windows_msvcrt MinGW on the old msvcrt.dll, whose bulk calls all take the lock.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#define HLOG_PLATFORM_GLIBC 1
#define HLOG_PLATFORM_LINUX_OTHER 2
#define HLOG_PLATFORM_POSIX 3
#define HLOG_PLATFORM_WINDOWS_UCRT 4
#define HLOG_PLATFORM_WINDOWS_MSVCRT 5

#if defined(_WIN32)
#if !defined(__MINGW32__) || defined(_UCRT) || __MSVCRT_VERSION__ >= 0x800
#define HLOG_PLATFORM HLOG_PLATFORM_WINDOWS_UCRT
#else
#define HLOG_PLATFORM HLOG_PLATFORM_WINDOWS_MSVCRT
#endif
#elif defined(HLOG_POSIX_PORTABLE)
#define HLOG_PLATFORM HLOG_PLATFORM_POSIX
#elif defined(__linux__) && defined(__GLIBC__)
#define HLOG_PLATFORM HLOG_PLATFORM_GLIBC
#elif defined(__linux__)
#define HLOG_PLATFORM HLOG_PLATFORM_LINUX_OTHER
#else
#define HLOG_PLATFORM HLOG_PLATFORM_POSIX
#endif

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define HLOG_HAS_SINGLE_THREADED 1
#endif
#endif
#elif HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <pthread.h>
#include <unistd.h>
#else
#include <io.h>
#endif
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC || HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || \
    HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <sys/stat.h>
#endif
#ifndef HLOG_HAS_SINGLE_THREADED
#define HLOG_HAS_SINGLE_THREADED 0
#endif

// ---- The compiler. ----

// Lets the compiler check a format against its arguments at every call. MinGW's stdio names the
// dialect its vsnprintf speaks (GNU's, with %zu and %lld, under libstdc++), where plain "printf"
// would mean the old msvcrt.dll's. MSVC checks the format under /analyze.
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
#define HLOG_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_arg)))
#define HLOG_NOINLINE __attribute__((noinline))
#define HLOG_ALWAYS_INLINE __attribute__((always_inline))
#elif defined(__GNUC__) || defined(__clang__)
#define HLOG_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#define HLOG_NOINLINE __attribute__((noinline))
#define HLOG_ALWAYS_INLINE __attribute__((always_inline))
#elif defined(_MSC_VER)
#define HLOG_PRINTF_FORMAT(format_index, first_arg)
#define HLOG_NOINLINE __declspec(noinline)
#define HLOG_ALWAYS_INLINE __forceinline
#else
#define HLOG_PRINTF_FORMAT(format_index, first_arg)
#define HLOG_NOINLINE
#define HLOG_ALWAYS_INLINE
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <sal.h>
#define HLOG_FORMAT_STRING _Printf_format_string_
#else
#define HLOG_FORMAT_STRING
#endif

// A format built at run time, for one conversion handed to the C library: its argument is the
// one that conversion takes, checked where the whole format was.
#if defined(__GNUC__) || defined(__clang__)
#define HLOG_BUILT_FORMAT_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"")
#define HLOG_BUILT_FORMAT_END _Pragma("GCC diagnostic pop")
#else
#define HLOG_BUILT_FORMAT_BEGIN
#define HLOG_BUILT_FORMAT_END
#endif

// For a function whose frame holds a buffer and may be unwound by a cancellation blocked in a
// write: GCC's AddressSanitizer unpoisons the stack only after it has checked a call of its
// own against the redzones such a frame leaves behind, and reports its own call.
// Such a frame is not checked, so what runs inline in it must keep its own locals elsewhere:
// HLOG_UNCHECKED_FRAME says so.
#if defined(__SANITIZE_ADDRESS__) && defined(__GNUC__) && !defined(__clang__)
#define HLOG_UNWOUND_FRAME __attribute__((no_sanitize_address))
#define HLOG_UNCHECKED_FRAME 1
#else
#define HLOG_UNWOUND_FRAME
#define HLOG_UNCHECKED_FRAME 0
#endif

#if defined(__SANITIZE_THREAD__)
#define HLOG_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HLOG_THREAD_SANITIZER 1
#endif
#endif
#ifndef HLOG_THREAD_SANITIZER
#define HLOG_THREAD_SANITIZER 0
#endif

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// The one call of <windows.h> hlog makes, declared as <winbase.h> declares it, so that an
// includer does not get the whole of <windows.h> and its macros.
struct _EXCEPTION_POINTERS;
extern "C" __declspec(dllimport) long(__stdcall* __stdcall SetUnhandledExceptionFilter(
    long(__stdcall* filter)(struct _EXCEPTION_POINTERS*)))(struct _EXCEPTION_POINTERS*);
#endif

#if HLOG_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace hlog_detail {

// ThreadSanitizer does not see the stream's lock; these tell it what the lock orders.
inline void stream_acquired(std::FILE* stream) noexcept {
#if HLOG_THREAD_SANITIZER
    __tsan_acquire(stream);
#else
    (void)stream;
#endif
}
inline void stream_released(std::FILE* stream) noexcept {
#if HLOG_THREAD_SANITIZER
    __tsan_release(stream);
#else
    (void)stream;
#endif
}

// `function`, read back through a volatile pointer when `hide` holds, so that the compiler
// cannot see through the call.
template <bool hide, class Function>
inline Function* opaque_if(Function* function) noexcept {
    if (hide) {
        Function* volatile hidden = function;
        return hidden;
    }
    return function;
}

// Clang counts the C library's stream calls among the calls that cannot throw, and so leaves out
// the cleanup around them that lets go of the stream: a cancellation unwinding out of one (a write
// blocked on a full pipe, say) would end the process. GCC keeps the cleanup, and the direct call.
template <class Function>
inline Function* keep_unwind_cleanup(Function* function) noexcept {
#if defined(__clang__)
    constexpr bool clang = true;
#else
    constexpr bool clang = false;
#endif
    return opaque_if<clang>(function);
}

// glibc's inline bodies of some stream calls store into the buffer from the program's own code,
// which ThreadSanitizer cannot tell from a race with a printf elsewhere, whose lock it cannot
// see. Under it, such calls go out of line, into the C library it does not instrument.
template <class Function>
inline Function* out_of_sanitizer_sight(Function* function) noexcept {
    return opaque_if<HLOG_THREAD_SANITIZER != 0>(function);
}

// A stream call that may block in the operating system (so a cancellation may unwind out of
// it) and whose inline body may store into the buffer.
template <class Function>
inline Function* stream_call(Function* function) noexcept {
    return out_of_sanitizer_sight(keep_unwind_cleanup(function));
}

// ---- The stream's own lock and its unlocked calls. ----

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// The C runtime has no try-lock, so a busy stream is waited for in _lock_file, a recursive
// critical section.
inline bool try_lock(std::FILE*) noexcept {
    return false;
}
inline void lock(std::FILE* stream) {
    _lock_file(stream);
}
inline void unlock(std::FILE* stream) noexcept {
    _unlock_file(stream);
}
#else
// A thread may be ended while it waits here, by a signal handler's pthread_exit. glibc declares
// flockfile as a call that cannot throw, and the compiler would then end the process as that
// unwinds out of it, or leave out the callers' cleanups; through this pointer it cannot tell.
inline void lock(std::FILE* stream) {
    void (*volatile wait_for_stream)(std::FILE*) = &flockfile;
    wait_for_stream(stream);
}
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && !HLOG_THREAD_SANITIZER
// glibc's stream lock, tried and let go as its ftrylockfile and funlockfile do, without the
// two calls a line would make: a word that is 0 when free, 1 when held and 2 when a thread
// waits for it in the kernel; the holder's count of nested takes; and the holder, which glibc
// records as the thread's pthread_t. (ThreadSanitizer cannot see glibc's side of the holder,
// so it gets the calls.)
struct glibc_stream_lock {
    int word;
    int count;
    void* holder;
};

inline glibc_stream_lock& stream_lock(std::FILE* stream) noexcept {
    return *reinterpret_cast<glibc_stream_lock*>(stream->_lock);
}

// This thread's pthread_t, as glibc's own stream calls read it: on x86 from the thread's
// control block, whose `self` field is part of the ABI, rather than through a call.
inline void* this_thread() noexcept {
    void* self = nullptr;
#if defined(__x86_64__) && !defined(__ILP32__)
    __asm__("mov %%fs:16, %0" : "=r"(self));
#elif defined(__i386__)
    __asm__("mov %%gs:8, %0" : "=r"(self));
#else
    self = reinterpret_cast<void*>(pthread_self());
#endif
    return self;
}

inline bool try_lock(std::FILE* stream) noexcept {
    glibc_stream_lock& held = stream_lock(stream);
    void* const self = this_thread();
    if (__atomic_load_n(&held.holder, __ATOMIC_RELAXED) == self) {
        ++held.count;
        return true;
    }
    int free_word = 0;
    if (!__atomic_compare_exchange_n(&held.word, &free_word, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return false;
    }
    __atomic_store_n(&held.holder, self, __ATOMIC_RELAXED);
    held.count = 1;
    return true;
}
inline void unlock(std::FILE* stream) noexcept {
    glibc_stream_lock& held = stream_lock(stream);
    if (--held.count != 0) {
        return;
    }
    __atomic_store_n(&held.holder, nullptr, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&held.word, 0, __ATOMIC_RELEASE) > 1) {
        (void)syscall(SYS_futex, &held.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}
#else
inline bool try_lock(std::FILE* stream) noexcept {
    return ftrylockfile(stream) == 0;
}
inline void unlock(std::FILE* stream) noexcept {
    funlockfile(stream);
}
#endif
#endif

// Bytes and flushes into a stream the caller holds (or that no other thread can reach).
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)stream_call (&fwrite_unlocked)(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)stream_call (&fflush_unlocked)(stream);
}
#elif HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)_fwrite_nolock(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)_fflush_nolock(stream);
}
#else
// No unlocked bulk calls: these take the stream's recursive lock once more, which costs little.
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)stream_call (&std::fwrite)(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)stream_call (&std::fflush)(stream);
}
#endif

// What hlog reads of one C library's FILE, and nothing else does. glibc marks an unbuffered
// stream in its flags (_IO_UNBUFFERED) and a byte-oriented one in _mode; elsewhere there is no
// asking, so every stream is taken for unbuffered and every line is finished first.
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
struct glibc_file {
    static constexpr int unbuffered_flag = 0x0002;     // _IO_UNBUFFERED
    static constexpr int line_buffered_flag = 0x0200;  // _IO_LINE_BUF
    static constexpr int putting_flag = 0x0800;        // _IO_CURRENTLY_PUTTING

    static bool buffered(const std::FILE* stream) noexcept {
        return (stream->_flags & unbuffered_flag) == 0;
    }

    // True unless the stream took wide output, and with it refuses bytes.
    static bool byte_oriented(const std::FILE* stream) noexcept { return stream->_mode <= 0; }

    // The free room of a fully buffered, byte-oriented stream that is writing, as putc_unlocked
    // finds it; false when there is none to be had that way (a stream not yet written to, say).
    static bool free_room(const std::FILE* stream, char*& begin, char*& end) noexcept {
        if ((stream->_flags & (unbuffered_flag | line_buffered_flag | putting_flag)) !=
                putting_flag ||
            stream->_mode >= 0 || stream->_IO_write_ptr == nullptr ||
            stream->_IO_write_ptr >= stream->_IO_write_end) {
            return false;
        }
        begin = stream->_IO_write_ptr;
        end = stream->_IO_write_end;
        return true;
    }

    // True when a thread holding the stream may put bytes into its free room itself and hand
    // them over with commit(). ThreadSanitizer would take such stores for races with the C
    // library's, so not under it.
    static constexpr bool stores_allowed = !HLOG_THREAD_SANITIZER;

    // Bytes put into the free room up to `next` are the stream's.
    static void commit(std::FILE* stream, char* next) noexcept { stream->_IO_write_ptr = next; }

    // True when the stream holds bytes not yet given to the operating system before `at`.
    static bool pending_before(const std::FILE* stream, const char* at) noexcept {
        return stream->_IO_write_base < at;
    }

    // The bytes kept for the next flush, [_IO_write_base, _IO_write_ptr), and the descriptor
    // they go to. Plain reads and stores of the fields: no lock, no call into the C library,
    // so a signal handler may use them.
    static int descriptor(const std::FILE* stream) noexcept { return stream->_fileno; }

    static const char* pending(const std::FILE* stream) noexcept { return stream->_IO_write_base; }

    static std::size_t pending_size(const std::FILE* stream) noexcept {
        const char* const begin = stream->_IO_write_base;
        const char* const end = stream->_IO_write_ptr;
        return begin != nullptr && end > begin ? static_cast<std::size_t>(end - begin) : 0;
    }

    // Marks the first `size` pending bytes written, by moving the start of the pending ones
    // past them: the state glibc makes itself when a stream turns from reading to writing in
    // the middle of its buffer, the read pointers at the write start so that the next flush
    // does not seek. _IO_write_ptr is left alone: a copy into the buffer that a signal cut
    // into stores it when it resumes, and the bytes it adds are still pending then.
    static void mark_written(std::FILE* stream, std::size_t size) noexcept {
        char* const start = stream->_IO_write_base + size;
        stream->_IO_write_base = start;
        stream->_IO_read_base = start;
        stream->_IO_read_ptr = start;
        stream->_IO_read_end = start;
        if (stream->_offset >= 0) {
            stream->_offset += static_cast<decltype(stream->_offset)>(size);
        }
    }

    // Where the next byte put into the stream goes.
    static char* write_mark(const std::FILE* stream) noexcept { return stream->_IO_write_ptr; }

    // Takes a line cut short back out of the buffer: the bytes from `mark` on, or, with no
    // mark, those after the buffer's last newline. One whose start has gone to the operating
    // system already is ended where it was cut, if the buffer has room for that without a
    // write (which could block the thread for good). False when the line is left as it is.
    static bool take_back(std::FILE* stream, char* mark) noexcept {
        char* const start = stream->_IO_write_base;
        char* const end = stream->_IO_write_ptr;
        if (start == nullptr || end == nullptr || end <= start || end[-1] == '\n') {
            return true;
        }
        for (char* at = end; mark == nullptr && at > start; --at) {
            if (at[-1] == '\n') {
                mark = at;
            }
        }
        if (mark != nullptr && mark >= start && mark <= end) {
            stream->_IO_write_ptr = mark;
            return true;
        }
        if (stream->_IO_write_end - end >= 2 && stream->_mode < 0) {
            end[0] = ']';
            end[1] = '\n';
            stream->_IO_write_ptr = end + 2;
        }
        return false;
    }
};
using stdio_file = glibc_file;
#else
struct portable_file {
    static bool buffered(const std::FILE*) noexcept { return false; }
    static bool free_room(const std::FILE*, char*&, char*&) noexcept { return false; }
    static constexpr bool stores_allowed = false;
    static void commit(std::FILE*, char*) noexcept {}
    static bool pending_before(const std::FILE*, const char*) noexcept { return false; }
    static char* write_mark(const std::FILE*) noexcept { return nullptr; }
    // The buffer cannot be seen: a line cut short stays as it is, as printf's would.
    static bool take_back(std::FILE*, char*) noexcept { return true; }
};
using stdio_file = portable_file;
#endif

// Writes `size` bytes to standard output's descriptor, past the stream and its buffer, with
// nothing but write(2): async-signal-safe, and one write for as much as a pipe takes at once.
// glibc's stdout may have been given another descriptor (freopen); elsewhere it is taken to
// be 1, since asking for the descriptor may take the stream's lock there.
inline void write_to_descriptor(std::FILE* stream, const char* text, std::size_t size) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    (void)stream;
    while (size > 0) {
        const unsigned chunk = size > 0x40000000U ? 0x40000000U : static_cast<unsigned>(size);
        const int wrote = _write(1, text, chunk);
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
#else
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    const int fd = glibc_file::descriptor(stream);
#else
    (void)stream;
    const int fd = STDOUT_FILENO;
#endif
    while (size > 0) {
        const ssize_t wrote = ::write(fd, text, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
#endif
}

// True while the process has one thread, so nothing can write to stdout alongside.
inline bool single_threaded() noexcept {
#if HLOG_HAS_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

// ---- Waiting for another thread. ----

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

// ---- The process. ----

// Runs the three hooks around every fork(), as pthread_atfork does; Windows has no fork.
inline bool at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    (void)prepare;
    (void)parent;
    (void)child;
    return true;
#else
    return pthread_atfork(prepare, parent, child) == 0;
#endif
}

// `t` as local time under the process's time-zone setting as it stands now: tzset keeps a
// change of TZ visible, as localtime would, while localtime_r shares no record between
// threads. False when `t` has no local time.
inline bool local_time(std::time_t t, std::tm& local) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    _tzset();
    return localtime_s(&local, &t) == 0;
#else
    tzset();
    return localtime_r(&t, &local) != nullptr;
#endif
}

// True when standard output is the journal's stream: systemd names a service's stream in
// JOURNAL_STREAM as "device:inode", and stdout must be that very file, not one the program
// was given later. May change errno. Never on Windows, where there is no journal.
inline bool stdout_is_journal() noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    return false;
#else
    // Read, not changed: a setenv racing with it is the program's race, as with any getenv.
    const char* named = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
    if (named == nullptr) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long device = std::strtoull(named, &end, 10);
    if (end == named || *end != ':') {
        return false;
    }
    const char* const inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0') {
        return false;
    }
    struct stat status {};
    const int descriptor = fileno(stdout);
    return descriptor >= 0 && fstat(descriptor, &status) == 0 &&
           static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
#endif
}

// ---- When the process dies. ----

// What flush_on_crash() installs where a handler can write the buffer out as the process dies:
// install() sets it up (once; the caller sees to that). Where none can do so safely,
// `available` is false and every line is flushed as it is written instead.
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTERM, and std::quick_exit. The handler writes
// the pending bytes with write(2) and marks them written, then hands the signal to the
// program's earlier handler, or lets the default action end the process with the status, core
// dump and shell message it would have had. All it does is async-signal-safe.
class death_flush {
public:
    static constexpr bool available = true;

    static void install() noexcept {
        for (int index = 0; index < caught_count; ++index) {
            struct sigaction before {};
            // Saved before ours is in place, so a signal in the moment between finds it. An
            // ignored signal stays ignored, also for the programs this one executes.
            if (sigaction(caught[index], nullptr, &before) != 0 || ignored(before)) {
                continue;
            }
            earlier[index] = before;
            struct sigaction mine {};
            mine.sa_sigaction = &on_signal;
            // The program's handler then runs as the kernel would have run it: with its mask
            // and its restart, no-defer and reset-on-entry flags. The alternate stack, where
            // the program has one, lets a stack overflow be flushed too.
            mine.sa_mask = before.sa_mask;
            constexpr int kept = static_cast<int>(SA_RESTART | SA_NODEFER | SA_RESETHAND);
            mine.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK) | (before.sa_flags & kept);
            (void)sigaction(caught[index], &mine, nullptr);
        }
        (void)at_quick_exit(&on_quick_exit);
    }

private:
    static constexpr int caught_count = 6;
    static constexpr int caught[caught_count] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM};

    // How long a handler waits for a stream another thread holds, or for a full pipe to take
    // the bytes, before it gives up on them: the most a death is delayed.
    static constexpr long patience_ms = 1000;

    static bool ignored(const struct sigaction& action) noexcept {
        return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
    }

    static bool has_handler(const struct sigaction& action) noexcept {
        return (action.sa_flags & SA_SIGINFO) != 0
                   ? action.sa_sigaction != nullptr
                   : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    }

    static void on_signal(int number, siginfo_t* info, void* context) {
        const int caller_errno = errno;
        int index = 0;
        while (index < caught_count && caught[index] != number) {
            ++index;
        }
        if (index == caught_count) {
            return;
        }
        const struct sigaction& before = earlier[index];
        if (has_handler(before)) {
            // The stream is let go first: the handler may return, and the program go on.
            write_out(false);
            errno = caller_errno;
            if ((before.sa_flags & SA_SIGINFO) != 0) {
                before.sa_sigaction(number, info, context);
            } else {
                before.sa_handler(number);
            }
            return;
        }
        // Held to the end, so that no other thread's line goes in, and its call returns, after
        // the buffer was written.
        write_out(true);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        (void)sigaction(number, &fallback, nullptr);
        // A fault the processor raised comes again when the handler returns, with its own
        // details for the core dump; any other signal is raised again, and delivered then.
        if (info == nullptr || info->si_code <= 0 || number == SIGABRT || number == SIGTERM) {
            (void)raise(number);
        }
        errno = caller_errno;
    }

    // std::quick_exit skips stdio's flush; nothing writes after this but the exit itself.
    static void on_quick_exit() {
        const int caller_errno = errno;
        write_out(true);
        errno = caller_errno;
    }

    // A moment `patience_ms` after it is made, on the monotonic clock.
    class deadline {
    public:
        deadline() noexcept {
            (void)clock_gettime(CLOCK_MONOTONIC, &end_);
            end_.tv_sec += patience_ms / 1000;
            end_.tv_nsec += (patience_ms % 1000) * 1000000;
            if (end_.tv_nsec >= 1000000000) {
                end_.tv_sec += 1;
                end_.tv_nsec -= 1000000000;
            }
        }

        // Milliseconds left, 0 once it has passed.
        int left_ms() const noexcept {
            timespec now{};
            (void)clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left = (static_cast<long long>(end_.tv_sec) - now.tv_sec) * 1000 +
                                   (end_.tv_nsec - now.tv_nsec) / 1000000;
            return left > 0 ? static_cast<int>(left) : 0;
        }

    private:
        timespec end_{};
    };

    static void nap() noexcept {
        const timespec pause{0, 50000};
        (void)nanosleep(&pause, nullptr);
    }

    // Writes the bytes pending in stdout's buffer and marks them written, so that a later
    // flush (an exit() in the program's handler, say) does not repeat them. The stream's lock
    // is tried, never waited on: the thread that crashed may hold it, or be half way into
    // taking it. While another thread holds it, it is tried again until the deadline, and then
    // the bytes are written without it. When the interrupted thread was itself writing the
    // buffer out (a SIGTERM can land there), what it wrote may come out twice, and a line it
    // was copying in may be cut short.
    static void write_out(bool keep_held) noexcept {
        const deadline limit;
        int state = idle;
        if (!flush_state.compare_exchange_strong(state, writing, std::memory_order_acq_rel)) {
            // Another thread is writing it out, or this one faulted in here: it is theirs.
            while (flush_state.load(std::memory_order_acquire) == writing && limit.left_ms() > 0) {
                nap();
            }
            return;
        }
        bool held = try_lock(stdout);
        while (!held && limit.left_ms() > 0) {
            nap();
            held = try_lock(stdout);
        }
        if (held) {
            stream_acquired(stdout);
        }
        const std::size_t size = glibc_file::pending_size(stdout);
        if (glibc_file::byte_oriented(stdout) && size > 0) {
            // A reader gone would end the process with SIGPIPE rather than its own signal.
            struct sigaction no_pipe_signal {};
            struct sigaction pipe_before {};
            no_pipe_signal.sa_handler = SIG_IGN;
            sigemptyset(&no_pipe_signal.sa_mask);
            const bool pipe_ignored = sigaction(SIGPIPE, &no_pipe_signal, &pipe_before) == 0;
            glibc_file::mark_written(stdout, write_all(glibc_file::descriptor(stdout),
                                                       glibc_file::pending(stdout), size, limit));
            if (pipe_ignored) {
                (void)sigaction(SIGPIPE, &pipe_before, nullptr);
            }
        }
        if (keep_held) {
            flush_state.store(written, std::memory_order_release);
            return;
        }
        if (held) {
            stream_released(stdout);
            unlock(stdout);
        }
        flush_state.store(idle, std::memory_order_release);
    }

    // Writes up to `size` bytes, going on after a signal or a partial write; returns how many
    // were written. Each write waits for room first and is no larger than a pipe takes at
    // once, so a pipe nobody reads costs the deadline, not a process that never dies.
    static std::size_t write_all(int descriptor, const char* data, std::size_t size,
                                 const deadline& limit) noexcept {
        std::size_t done = 0;
        while (done < size) {
            pollfd room{descriptor, POLLOUT, 0};
            const int ready = poll(&room, 1, limit.left_ms());
            if (ready == 0) {
                break;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            const std::size_t chunk = size - done < PIPE_BUF ? size - done : PIPE_BUF;
            const ssize_t wrote = write(descriptor, data + done, chunk);
            if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
            } else if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (limit.left_ms() == 0) {
                    break;
                }
            } else {
                break;
            }
        }
        return done;
    }

    enum : int { idle = 0, writing = 1, written = 2 };

    static struct sigaction earlier[caught_count];
    static std::atomic<int> flush_state;
};

inline struct sigaction death_flush::earlier[death_flush::caught_count] = {};
inline std::atomic<int> death_flush::flush_state{death_flush::idle};
#elif HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// A crash reaches the process's unhandled-exception filter, on the thread that crashed, and
// abort() (std::terminate's way out) raises SIGABRT, and std::quick_exit runs its handlers.
// None is a POSIX signal handler: the stream's lock may be waited for and the C runtime's
// flush called. The stream is held to the end, so that no other thread's line goes in, and its
// call returns, after the flush.
class death_flush {
public:
    static constexpr bool available = true;

    static void install() noexcept {
        earlier_filter = SetUnhandledExceptionFilter(&on_exception);
        const abort_handler before = std::signal(SIGABRT, &on_abort);
        earlier_abort = before == SIG_ERR ? SIG_DFL : before;
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT
        // msvcrt.dll has no quick_exit at all.
        (void)at_quick_exit(&on_quick_exit);
#endif
    }

private:
    using exception_filter = long(__stdcall*)(struct _EXCEPTION_POINTERS*);
    using abort_handler = void (*)(int);

    static void flush_and_hold() noexcept {
        lock(stdout);
        flush_unlocked(stdout);
    }

    // The filter the program or its runtime had set (MinGW's maps exceptions to signals) is
    // asked next; should it go on with the program rather than end it, the stream is let go.
    static long __stdcall on_exception(struct _EXCEPTION_POINTERS* exception) {
        constexpr long continue_search = 0;
        constexpr long continue_execution = -1;
        flush_and_hold();
        const long decision =
            earlier_filter != nullptr ? earlier_filter(exception) : continue_search;
        if (decision == continue_execution) {
            unlock(stdout);
        }
        return decision;
    }

    // The C runtime has set SIGABRT back to SIG_DFL before calling this, as it does for every
    // handler; raised again, it ends the process as abort() would have.
    static void on_abort(int number) {
        flush_and_hold();
        if (earlier_abort != SIG_DFL && earlier_abort != SIG_IGN) {
            unlock(stdout);
            earlier_abort(number);
            return;
        }
        (void)std::signal(SIGABRT, earlier_abort);
        (void)std::raise(SIGABRT);
    }

    static void on_quick_exit() {
        flush_and_hold();
    }

    static exception_filter earlier_filter;
    static abort_handler earlier_abort;
};

inline death_flush::exception_filter death_flush::earlier_filter = nullptr;
inline death_flush::abort_handler death_flush::earlier_abort = SIG_DFL;
#else
// macOS, the BSDs and the other Linux C libraries: the buffer cannot be read, and fflush is no
// call for a signal handler (it takes the lock the crashed thread may hold).
struct death_flush {
    static constexpr bool available = false;
    static void install() noexcept {}
};
#endif

}  // namespace hlog_detail
