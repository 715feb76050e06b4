#pragma once

// Scanning text a block at a time for the bytes that end a run of plain text, as this CPU and
// compiler allow. Internal to hlog; include hlog.hpp.
//
// The format's text, an argument's text and a JSON line's message are scanned in blocks read at
// aligned addresses: such a block never crosses a page, so its bytes before the text's start and
// past its end are safe to read. Valgrind's memcheck takes them for reads past a heap block;
// extras/valgrind/hlog.supp names these functions for it.
// AddressSanitizer, which checks bytes, would take them for an overflow, and ThreadSanitizer the
// bytes past an argument for a read of whatever lies there, so neither looks at the load. A block
// is 16 bytes where the processor has SSE2 (every x86-64), compared through the compiler's vector
// extensions, which GCC and Clang turn into the same few SSE2 instructions without
// <emmintrin.h>; else an 8-byte word on a little-endian machine (an Arm Mac's path, which the
// portable build takes too, so that it is tested); elsewhere (MSVC among them) the text is read a
// byte at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_platform.hpp"

#if defined(__GNUC__) || defined(__clang__)
#if defined(__clang__)
#define HLOG_UNCHECKED_LOAD __attribute__((no_sanitize("address", "thread")))
#else
#define HLOG_UNCHECKED_LOAD __attribute__((no_sanitize_address, no_sanitize_thread))
#endif
#endif

namespace hlog_detail {

// The sets of bytes a scan stops at: the bytes below `below`, those in `equal`, and those above
// `above` (none where it is 0xff, else below 0x80), read by the byte (byte()), by the block
// (block_stops) and by the wide block (holds_stop) alike.
template <class Stop>
constexpr bool stops_at(unsigned char c) noexcept {
    bool stop = c < Stop::below || c > Stop::above;
    for (const unsigned char e : Stop::equal) {
        stop = stop || c == e;
    }
    return stop;
}
// A byte no stop of the set is, which the bytes of a block before the text's start are taken for.
template <class Stop>
constexpr unsigned char plain_fill() noexcept {
    unsigned char c = 0xff;
    while (stops_at<Stop>(c)) {
        --c;
    }
    return c;
}
// The format's text ends a run at a '%' and at its NUL.
struct literal_stop {
    static constexpr unsigned char below = 1;
    static constexpr unsigned char equal[] = {'%'};
    static constexpr unsigned char above = 0xff;
    static constexpr bool byte(unsigned char c) noexcept { return stops_at<literal_stop>(c); }
};
// An argument's text may need an escape at a byte below 0x20 (its NUL, and a tab, among them),
// DEL, or 0xC2; the formatter says which of these it escapes.
struct argument_stop {
    static constexpr unsigned char below = 0x20;
    static constexpr unsigned char equal[] = {0x7f, 0xc2};
    static constexpr unsigned char above = 0xff;
    static constexpr bool byte(unsigned char c) noexcept { return stops_at<argument_stop>(c); }
};
// A JSON line's message is kept as it is up to its first byte below 0x20, '"', '\\', DEL, or
// from 0x80 up (where UTF-8 is checked); the JSON text says how each of these is written.
struct json_stop {
    static constexpr unsigned char below = 0x20;
    static constexpr unsigned char equal[] = {'"', '\\'};
    static constexpr unsigned char above = 0x7e;
    static constexpr bool byte(unsigned char c) noexcept { return stops_at<json_stop>(c); }
};

// Per block:
//   block_stops<Stop>(block, skip): the bytes of the block that Stop holds, from byte `skip` on;
//   first_marked(mask): the index of the lowest byte it marks (the mask is not 0);
//   bytes_before(n): a mask of the block's first n bytes (n at most the block's size).
#if defined(HLOG_UNCHECKED_LOAD) && defined(__SSE2__) && !defined(HLOG_POSIX_PORTABLE)
#define HLOG_SCAN_BLOCK 16
using scan_mask = unsigned;
// Sixteen bytes, compared a lane at a time: a comparison gives each lane all ones or all
// zeros, and pmovmskb (its builtin, which SSE2 guarantees) gathers the lanes' top bits.
typedef unsigned char scan_block __attribute__((vector_size(16), may_alias));
typedef signed char scan_lanes __attribute__((vector_size(16)));
typedef char scan_movemask_lanes __attribute__((vector_size(16)));
inline unsigned lanes_marked(scan_lanes lanes) noexcept {
    return static_cast<unsigned>(
        __builtin_ia32_pmovmskb128(reinterpret_cast<scan_movemask_lanes>(lanes)));
}
template <class Stop>
HLOG_UNCHECKED_LOAD inline scan_mask block_stops(const char* block, unsigned skip) noexcept {
    const scan_block v = *reinterpret_cast<const scan_block*>(block);
    scan_lanes stops;
    if constexpr (Stop::above != 0xff) {
        // Outside below..above: the range moved to the lowest signed bytes, every byte outside
        // it lands above, so one signed comparison finds them all.
        const auto moved =
            reinterpret_cast<scan_lanes>(v + static_cast<unsigned char>(0x80 - Stop::below));
        stops = moved > static_cast<signed char>(Stop::above - Stop::below - 0x80);
    } else {
        stops = v < Stop::below;  // below 1 is the NUL alone
    }
    for (const unsigned char e : Stop::equal) {
        stops |= v == e;
    }
    return (lanes_marked(stops) >> skip) << skip;
}
inline unsigned first_marked(scan_mask mask) noexcept {
    return static_cast<unsigned>(__builtin_ctz(mask));
}
inline scan_mask bytes_before(unsigned n) noexcept {
    return n >= 16 ? 0xffffu : (1u << n) - 1;
}
#elif defined(HLOG_UNCHECKED_LOAD) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define HLOG_SCAN_BLOCK 8
using scan_mask = std::uint64_t;
typedef std::uint64_t __attribute__((may_alias)) hlog_alias_word;
// The word, its bytes before `skip` set to `fill`, a byte that is no stop (plain_fill), so that
// none of them is marked or borrows from a byte above it in bytes_below.
HLOG_UNCHECKED_LOAD inline std::uint64_t scan_word(const char* block, unsigned skip,
                                                   unsigned char fill) noexcept {
    const std::uint64_t w = *reinterpret_cast<const hlog_alias_word*>(block);
    if (skip == 0) {
        return w;
    }
    const std::uint64_t before = ~std::uint64_t{0} >> (64 - 8 * skip);
    return (w & ~before) | (0x0101010101010101u * fill & before);
}
// A byte's top bit survives where it is below `below`, or equal to `equal`: exact for the
// lowest such byte (a borrow marks bytes only above one that is really marked).
inline std::uint64_t bytes_below(std::uint64_t w, unsigned char below) noexcept {
    return (w - 0x0101010101010101u * below) & ~w & 0x8080808080808080u;
}
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char equal) noexcept {
    return bytes_below(w ^ (0x0101010101010101u * equal), 1);
}
// A byte's top bit set where it is above `above` (below 0x80): exact in every byte, as the low
// seven bits of each carry into its own top bit alone.
inline std::uint64_t bytes_above(std::uint64_t w, unsigned char above) noexcept {
    return (((w & 0x7f7f7f7f7f7f7f7fu) + 0x0101010101010101u * (0x7f - above)) | w) &
           0x8080808080808080u;
}
template <class Stop>
inline scan_mask block_stops(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = scan_word(block, skip, plain_fill<Stop>());
    std::uint64_t stops = bytes_below(w, Stop::below);
    if constexpr (Stop::above != 0xff) {
        stops |= bytes_above(w, Stop::above);
    }
    for (const unsigned char e : Stop::equal) {
        stops |= bytes_equal(w, e);
    }
    return stops;
}
inline unsigned first_marked(scan_mask mask) noexcept {
    return static_cast<unsigned>(__builtin_ctzll(mask)) / 8;
}
inline scan_mask bytes_before(unsigned n) noexcept {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}
#else
#define HLOG_SCAN_BLOCK 0
#endif

// A long run, past its first 64 bytes, is scanned a wide block at a time where the compiler
// has vectors and the processor vector registers: Count vectors of Width bytes, aligned, are
// asked together whether any of their bytes is a stop, and only the block that holds one is
// then read a block at a time. With AVX2, chosen at run time (the headers are built for any
// x86-64), the vectors are 32 bytes wide and a step is 128 bytes; else 16 and 64.
#if HLOG_SCAN_BLOCK && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__SSE2__) || defined(__ARM_NEON))
#define HLOG_SCAN_WIDE 1
#else
#define HLOG_SCAN_WIDE 0
#endif
#if HLOG_SCAN_WIDE && HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && defined(__x86_64__)
#define HLOG_SCAN_AVX2 1
#define HLOG_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define HLOG_SCAN_AVX2 0
#endif

#if HLOG_SCAN_WIDE

template <std::size_t Width>
struct vector_of {
    typedef unsigned char bytes __attribute__((vector_size(Width), may_alias));
};

// Whether the Count * Width bytes from `block` (aligned to Width) hold a byte Stop holds. Over
// all the vectors, lane by lane, the least byte, the most (where bytes above a bound stop) and
// the least of the bytes xor each equal are kept; then one vector is 0 in a lane where any of
// them stops there: the least's distance above below - 1, the most's below above + 1, and each
// of the others. The vectors stay within this function: one passed between functions without
// the registers to hold it would change the calling convention.
template <class Stop, std::size_t Width, std::size_t Count>
HLOG_UNCHECKED_LOAD HLOG_ALWAYS_INLINE inline bool holds_stop(const char* block) noexcept {
    using bytes = typename vector_of<Width>::bytes;
    constexpr std::size_t kinds = sizeof Stop::equal;
    bytes least = *reinterpret_cast<const bytes*>(block);
    bytes most = least;
    bytes apart[kinds];
    for (std::size_t e = 0; e < kinds; ++e) {
        apart[e] = least ^ Stop::equal[e];
    }
#pragma GCC unroll 8
    for (std::size_t i = 1; i < Count; ++i) {
        const bytes v = *reinterpret_cast<const bytes*>(block + i * Width);
        least = v < least ? v : least;
        if constexpr (Stop::above != 0xff) {
            most = v > most ? v : most;
        }
        for (std::size_t e = 0; e < kinds; ++e) {
            const bytes x = v ^ Stop::equal[e];
            apart[e] = x < apart[e] ? x : apart[e];
        }
    }
    bytes zero = least;
    if constexpr (Stop::below > 1) {
        const bytes plain_from = bytes{} + static_cast<unsigned char>(Stop::below - 1);
        zero = (least > plain_from ? least : plain_from) - plain_from;
    }
    if constexpr (Stop::above != 0xff) {
        const bytes stop_from = bytes{} + static_cast<unsigned char>(Stop::above + 1);
        const bytes above = stop_from - (most < stop_from ? most : stop_from);
        zero = above < zero ? above : zero;
    }
    for (std::size_t e = 0; e < kinds; ++e) {
        zero = apart[e] < zero ? apart[e] : zero;
    }
    // Any lane 0: the halves folded down to 16 bytes by their least, then asked at once.
    using bytes16 = typename vector_of<16>::bytes;
    bytes16 low;
    std::memcpy(&low, &zero, sizeof low);
    for (std::size_t at = sizeof low; at < Width; at += sizeof low) {
        bytes16 high;
        std::memcpy(&high, reinterpret_cast<const char*>(&zero) + at, sizeof high);
        low = high < low ? high : low;
    }
#if defined(__SSE2__) && !defined(HLOG_POSIX_PORTABLE)
    return lanes_marked(low == 0) != 0;
#else
    typedef unsigned long long words __attribute__((vector_size(16), may_alias));
    const words any = reinterpret_cast<words>(low == 0);
    return (any[0] | any[1]) != 0;
#endif
}

// The first stop from the aligned block `block` on, which holds one.
template <class Stop>
HLOG_UNCHECKED_LOAD HLOG_ALWAYS_INLINE inline const char* stop_in(const char* block) noexcept {
    scan_mask found = block_stops<Stop>(block, 0);
    while (found == 0) {
        block += HLOG_SCAN_BLOCK;
        found = block_stops<Stop>(block, 0);
    }
    return block + first_marked(found);
}

// How far the wide scan may step: to the text's NUL, which stops it, or while a whole step lies
// before `end`.
struct to_nul {
    static constexpr bool takes(const char*, std::size_t) noexcept { return true; }
};
struct before {
    const char* end;
    bool takes(const char* block, std::size_t step) const noexcept {
        return end - block >= static_cast<std::ptrdiff_t>(step);
    }
};

// The first stop from `block` (aligned to a step of Count * Width bytes) on, a step at a time
// while the limit takes one; or, where none is found so, the step where it stopped. The one
// loop of the wide scan, at each width.
template <class Stop, std::size_t Width, std::size_t Count, class Limit>
HLOG_UNCHECKED_LOAD HLOG_ALWAYS_INLINE inline const char* wide_stop(const char* block,
                                                                    Limit limit) noexcept {
    constexpr std::size_t step = Width * Count;
    while (limit.takes(block, step)) {
        if (holds_stop<Stop, Width, Count>(block)) {
            return stop_in<Stop>(block);
        }
        block += step;
    }
    return block;
}

// The first byte Stop holds from `block`, aligned to 64, on, within `limit` as wide_stop: 64
// bytes a step.
template <class Stop, class Limit>
HLOG_UNCHECKED_LOAD inline const char* long_stop(const char* block, Limit limit) noexcept {
    return wide_stop<Stop, 16, 4>(block, limit);
}

#if HLOG_SCAN_AVX2
// The same, 128 bytes a step, after a 64-byte step to a block aligned to 128.
template <class Stop, class Limit>
HLOG_TARGET_AVX2 HLOG_UNCHECKED_LOAD HLOG_NOINLINE inline const char* long_stop_avx2(
    const char* block, Limit limit) noexcept {
    if (reinterpret_cast<std::uintptr_t>(block) % 128 != 0) {
        if (!limit.takes(block, 64)) {
            return block;
        }
        if (holds_stop<Stop, 32, 2>(block)) {
            return stop_in<Stop>(block);
        }
        block += 64;
    }
    return wide_stop<Stop, 32, 4>(block, limit);
}
#endif

// long_stop, at the widest step this processor has.
template <class Stop, class Limit>
HLOG_UNCHECKED_LOAD HLOG_ALWAYS_INLINE inline const char* long_stop_chosen(const char* block,
                                                                           Limit limit) noexcept {
#if HLOG_SCAN_AVX2
    if (__builtin_cpu_supports("avx2")) {
        return long_stop_avx2<Stop>(block, limit);
    }
#endif
    return long_stop<Stop>(block, limit);
}
// The same to the text's NUL, and up to `end`: out of line, so that a short text's scan carries
// none of it.
template <class Stop>
HLOG_UNCHECKED_LOAD HLOG_NOINLINE inline const char* long_stop_to_nul(const char* block) noexcept {
    return long_stop_chosen<Stop>(block, to_nul{});
}
template <class Stop>
HLOG_UNCHECKED_LOAD HLOG_NOINLINE inline const char* long_stop_before(const char* block,
                                                                      const char* end) noexcept {
    return long_stop_chosen<Stop>(block, before{end});
}
#endif

// The first byte at or after p that Stop holds; the text must hold one (its NUL does).
template <class Stop>
HLOG_ALWAYS_INLINE inline const char* first_stop(const char* p) noexcept {
#if HLOG_SCAN_BLOCK
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const auto skip = static_cast<unsigned>(at % HLOG_SCAN_BLOCK);
    const char* block = p - skip;
    scan_mask found = block_stops<Stop>(block, skip);
    while (found == 0) {
        block += HLOG_SCAN_BLOCK;
#if HLOG_SCAN_WIDE
        // A block at a time up to the first one aligned to 64 past the text's first 64 bytes.
        if (reinterpret_cast<std::uintptr_t>(block) % 64 == 0 && block - p >= 64) {
            return long_stop_to_nul<Stop>(block);
        }
#endif
        found = block_stops<Stop>(block, 0);
    }
    return block + first_marked(found);
#else
    while (!Stop::byte(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
#endif
}

// The first byte of [p, end) that Stop holds, or end; no block past the one end falls in is
// read, so the text needs no NUL. A long text is scanned wide up to its last step.
template <class Stop>
inline const char* first_stop_before(const char* p, const char* end) noexcept {
#if HLOG_SCAN_BLOCK
    if (p >= end) {
        return end;  // end may begin a page of its own
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const auto skip = static_cast<unsigned>(at % HLOG_SCAN_BLOCK);
    const char* block = p - skip;
    scan_mask found = block_stops<Stop>(block, skip);
    for (;;) {
        const auto left = static_cast<std::size_t>(end - block);
        if (left <= HLOG_SCAN_BLOCK) {
            found &= bytes_before(static_cast<unsigned>(left));
            return found != 0 ? block + first_marked(found) : end;
        }
        if (found != 0) {
            return block + first_marked(found);
        }
        block += HLOG_SCAN_BLOCK;
#if HLOG_SCAN_WIDE
        // As first_stop goes wide; what the wide steps leave, less than a step, is scanned as
        // the text's start was.
        if (reinterpret_cast<std::uintptr_t>(block) % 64 == 0 && block - p >= 64 &&
            end - block > 128) {
            return first_stop_before<Stop>(long_stop_before<Stop>(block, end), end);
        }
#endif
        found = block_stops<Stop>(block, 0);
    }
#else
    while (p != end && !Stop::byte(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
#endif
}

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

}  // namespace hlog_detail
