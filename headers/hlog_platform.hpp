#pragma once

// The platform hlog is built for, chosen once here, and what its compiler offers. The calls that
// differ between platforms follow from the choice, one concern to a header, and those headers
// and this one are the only ones with an #if on a C library, an operating system, a compiler or
// a processor: hlog_platform_stream.hpp (standard output's FILE, its lock and its unlocked
// calls), hlog_platform_wait.hpp (waiting for another thread, and cancellation),
// hlog_platform_crash.hpp (the handler flush_on_crash() installs), hlog_platform_time.hpp (the
// local time), hlog_platform_process.hpp (fork, and the journal), and for the formatter
// hlog_platform_scan.hpp (scanning text a block at a time) and hlog_platform_printf.hpp (what
// the C library's printf writes). Internal to hlog; include hlog.hpp.
//
// The platform is one of five:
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

#include <cstddef>
#include <cstdint>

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
#if defined(__OPTIMIZE__) || defined(__clang__)
#define HLOG_ALWAYS_INLINE __attribute__((always_inline))
#else
// g++ without optimisation leaves a landing pad where it forces a call that may throw inline,
// which gives a line's frame an exception table for an unwind to meet; and there the inlining
// gains nothing.
#define HLOG_ALWAYS_INLINE
#endif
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
