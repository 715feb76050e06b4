#pragma once

// What the C library's printf writes, for hlog's own formatter: which spellings are known byte
// for byte, what the compiler and library give for floats, and the locale and rounding printf
// reads. Internal to hlog; include hlog.hpp.

#include <cfenv>
#include <cstdint>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
#include <clocale>
#else
#include <langinfo.h>
#endif
#if defined(__has_include)
#if __has_include(<charconv>)
#include <charconv>
#endif
#endif

// glibc's spelling of %p, of inf and nan and of a null %s is known byte for byte, and so is its
// one rounding quirk in %#g; elsewhere (musl, macOS, the BSDs, Windows) those conversions are
// left to the C library.
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
#define HLOG_PRINTF_GLIBC 1
#else
#define HLOG_PRINTF_GLIBC 0
#endif

// Windows' printf knows no positional arguments (%1$s); where it is the C library, such a
// format is its own.
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
#define HLOG_PRINTF_POSITIONAL 0
#else
#define HLOG_PRINTF_POSITIONAL 1
#endif

// %b and %B (binary, as C23 has them): glibc writes them from 2.35 on and, before, takes them
// for conversions it does not know; everywhere else hlog writes them as C23 says.
#if defined(__GLIBC__) && (__GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 35))
#define HLOG_PRINTF_BINARY 0
#else
#define HLOG_PRINTF_BINARY 1
#endif

// Floats are written by hlog only where std::to_chars with a precision is complete (libc++ 14
// makes no such claim) and the C library's floats are correctly rounded with two-digit
// exponents: the old msvcrt.dll writes three, unless MinGW's own printf stands in for it, as it
// does under libstdc++ (__USE_MINGW_ANSI_STDIO).
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L && \
    (HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT ||               \
     (defined(__USE_MINGW_ANSI_STDIO) && __USE_MINGW_ANSI_STDIO))
#define HLOG_FLOAT_TO_CHARS 1
#else
#define HLOG_FLOAT_TO_CHARS 0
#endif

// An exact integer path for %.Nf with a small N needs 128-bit products. Without std::to_chars
// it is still exact; on the old msvcrt.dll it is left out with the rest of the floats.
#if defined(__SIZEOF_INT128__) && \
    (HLOG_PLATFORM != HLOG_PLATFORM_WINDOWS_MSVCRT || HLOG_FLOAT_TO_CHARS)
#define HLOG_HAS_UINT128 1
#else
#define HLOG_HAS_UINT128 0
#endif

namespace hlog_detail {

#if HLOG_HAS_UINT128
__extension__ typedef unsigned __int128 hlog_uint128;
#endif

// True when printf's decimal point is '.' under the locale as it stands now, in this thread.
inline bool decimal_point_is_dot() noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    // Read, not changed: the program's own setlocale racing with it is its race, as with printf.
    const char* point = std::localeconv()->decimal_point;  // NOLINT(concurrency-mt-unsafe)
#else
    const char* point = nl_langinfo(RADIXCHAR);  // NOLINT(concurrency-mt-unsafe)
#endif
    return point != nullptr && point[0] == '.' && point[1] == '\0';
}

// True when printf rounds its digits to nearest. glibc's printf asks fegetround, which on x86
// reads the x87 control word; read here as it does, but without its call, and without its
// wider load of the narrower store, which stalls.
inline bool rounds_to_nearest() noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && (defined(__x86_64__) || defined(__i386__))
    std::uint16_t control = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(control));
    return (control & 0xc00) == FE_TONEAREST;
#else
    return std::fegetround() == FE_TONEAREST;
#endif
}

}  // namespace hlog_detail
