#pragma once

// The platform hlog is built for, chosen once here, and what its compiler offers. The calls that
// differ between platforms follow from the choice, one concern to a header, and those headers
// and this one are the only ones with an #if on a C library, an operating system, a compiler or
// a processor: hlog_platform_stream.hpp (standard output's FILE, its lock and its unlocked
// calls), hlog_platform_wait.hpp (waiting for another thread, and cancellation),
// hlog_platform_crash.hpp (the handler flush_on_crash() installs), hlog_platform_time.hpp (the
// local time) and hlog_platform_process.hpp (fork, and the journal). Internal to hlog; include
// hlog.hpp.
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

#include <cfenv>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(HLOG_POSIX_PORTABLE)
#include <emmintrin.h>
#endif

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

namespace hlog_detail {

// ---- What the C library's printf writes, for hlog's own formatter. ----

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

#if HLOG_HAS_UINT128
__extension__ typedef unsigned __int128 hlog_uint128;
#endif

// The format's text and a %s argument are scanned a block at a time for the bytes that end a
// run of plain text, in blocks read at aligned addresses: such a block never crosses a page, so
// its bytes past the text's end are safe to read, and Valgrind takes an aligned load for what
// it is. AddressSanitizer, which checks bytes, would take them for an overflow, and
// ThreadSanitizer the bytes past an argument for a read of whatever lies there, so neither
// looks at the load. A block is 16 bytes with SSE2 (every x86-64), else an 8-byte word on a
// little-endian machine (an Arm Mac's path, which the portable build takes too, so that it is
// tested); elsewhere the text is read a byte at a time.
//   literal_stops(block, skip): the '%' and NUL bytes of the block from byte `skip` on;
//   argument_stops(block, skip): its bytes below 0x20, 0x7f and 0xc2 from byte `skip` on;
//   first_marked(mask): the index of the lowest byte either marks (the mask is not 0).
#if defined(__GNUC__) || defined(__clang__)
#if defined(__clang__)
#define HLOG_UNCHECKED_LOAD __attribute__((no_sanitize("address", "thread")))
#else
#define HLOG_UNCHECKED_LOAD __attribute__((no_sanitize_address, no_sanitize_thread))
#endif
#endif

#if defined(HLOG_UNCHECKED_LOAD) && defined(__SSE2__) && !defined(HLOG_POSIX_PORTABLE)
#define HLOG_SCAN_BLOCK 16
using scan_mask = unsigned;
HLOG_UNCHECKED_LOAD inline scan_mask literal_stops(const char* block, unsigned skip) noexcept {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i stops =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('%')), _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return (static_cast<unsigned>(_mm_movemask_epi8(stops)) >> skip) << skip;
}
HLOG_UNCHECKED_LOAD inline scan_mask argument_stops(const char* block, unsigned skip) noexcept {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
    const __m128i c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2)));
    const __m128i stops = _mm_or_si128(low, _mm_or_si128(del, c2));
    return (static_cast<unsigned>(_mm_movemask_epi8(stops)) >> skip) << skip;
}
inline unsigned first_marked(scan_mask mask) noexcept {
    return static_cast<unsigned>(__builtin_ctz(mask));
}
#elif defined(HLOG_UNCHECKED_LOAD) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define HLOG_SCAN_BLOCK 8
using scan_mask = std::uint64_t;
typedef std::uint64_t __attribute__((may_alias)) hlog_alias_word;
// The word's bytes before `skip` set to 0xff, which no stop is.
HLOG_UNCHECKED_LOAD inline std::uint64_t scan_word(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = *reinterpret_cast<const hlog_alias_word*>(block);
    return skip == 0 ? w : w | (~std::uint64_t{0} >> (64 - 8 * skip));
}
// A byte's top bit survives where it is below `below`, or equal to `equal`: exact for the
// lowest such byte (a borrow marks bytes only above one that is really marked).
inline std::uint64_t bytes_below(std::uint64_t w, unsigned char below) noexcept {
    return (w - 0x0101010101010101u * below) & ~w & 0x8080808080808080u;
}
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char equal) noexcept {
    return bytes_below(w ^ (0x0101010101010101u * equal), 1);
}
inline scan_mask literal_stops(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = scan_word(block, skip);
    return bytes_below(w, 1) | bytes_equal(w, '%');
}
inline scan_mask argument_stops(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = scan_word(block, skip);
    return bytes_below(w, 0x20) | bytes_equal(w, 0x7f) | bytes_equal(w, 0xc2);
}
inline unsigned first_marked(scan_mask mask) noexcept {
    return static_cast<unsigned>(__builtin_ctzll(mask)) / 8;
}
#else
#define HLOG_SCAN_BLOCK 0
#endif

// The number of bits v needs (1 for 0).
inline unsigned bit_length(std::uint64_t v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
#else
    unsigned n = 1;
    while ((v >>= 1) != 0) {
        ++n;
    }
    return n;
#endif
}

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
