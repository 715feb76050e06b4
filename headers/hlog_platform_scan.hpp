#pragma once

// Scanning text a block at a time for the bytes that end a run of plain text, as this CPU and
// compiler allow. Internal to hlog; include hlog.hpp.
//
// The format's text, an argument's text and a JSON line's message are scanned in blocks read at
// aligned addresses: such a block never crosses a page, so its bytes before the text's start and
// past its end are safe to read, and Valgrind takes an aligned load for what it is.
// AddressSanitizer, which checks bytes, would take them for an overflow, and ThreadSanitizer the
// bytes past an argument for a read of whatever lies there, so neither looks at the load. A block
// is 16 bytes with SSE2 (every x86-64), else an 8-byte word on a little-endian machine (an Arm
// Mac's path, which the portable build takes too, so that it is tested); elsewhere the text is read
// a byte at a time.

#include <cstddef>
#include <cstdint>

#include "hlog_platform.hpp"

#if defined(__SSE2__) && !defined(HLOG_POSIX_PORTABLE)
#include <emmintrin.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#if defined(__clang__)
#define HLOG_UNCHECKED_LOAD __attribute__((no_sanitize("address", "thread")))
#else
#define HLOG_UNCHECKED_LOAD __attribute__((no_sanitize_address, no_sanitize_thread))
#endif
#endif

namespace hlog_detail {

// Per block:
//   literal_stops(block, skip): the '%' and NUL bytes of the block from byte `skip` on;
//   argument_stops(block, skip): its bytes below 0x20, 0x7f and 0xc2 from byte `skip` on;
//   json_stops(block, skip): its bytes below 0x20, '"', '\\' and 0x7f and above from byte
//     `skip` on;
//   first_marked(mask): the index of the lowest byte one of them marks (the mask is not 0);
//   bytes_before(n): a mask of the block's first n bytes (n at most the block's size).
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
HLOG_UNCHECKED_LOAD inline scan_mask json_stops(const char* block, unsigned skip) noexcept {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    // Printable ASCII, 0x20..0x7e, moved to the lowest signed bytes, -128..-34: every byte
    // outside it lands above.
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(0x60));
    const __m128i outside = _mm_cmpgt_epi8(moved, _mm_set1_epi8(-34));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i stops = _mm_or_si128(outside, _mm_or_si128(quote, backslash));
    return (static_cast<unsigned>(_mm_movemask_epi8(stops)) >> skip) << skip;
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
// The word, its bytes before `skip` set to `fill`: a byte that is no stop, and that borrows from
// no byte above it in bytes_below (0xff, for the sets that have no byte above 0xc2).
HLOG_UNCHECKED_LOAD inline std::uint64_t scan_word(const char* block, unsigned skip,
                                                   unsigned char fill = 0xff) noexcept {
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
inline scan_mask literal_stops(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = scan_word(block, skip);
    return bytes_below(w, 1) | bytes_equal(w, '%');
}
inline scan_mask argument_stops(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = scan_word(block, skip);
    return bytes_below(w, 0x20) | bytes_equal(w, 0x7f) | bytes_equal(w, 0xc2);
}
// Every byte from 0x7f up is a stop here, so the bytes before `skip` are taken for 'a'.
inline scan_mask json_stops(const char* block, unsigned skip) noexcept {
    const std::uint64_t w = scan_word(block, skip, 'a');
    return bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\') |
           bytes_equal(w, 0x7f) | (w & 0x8080808080808080u);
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

// The sets of bytes a scan stops at, by the block and by the byte (the same bytes).
// The format's text ends a run at a '%' and at its NUL.
struct literal_stop {
    static constexpr bool byte(unsigned char c) noexcept { return c == '%' || c == 0; }
#if HLOG_SCAN_BLOCK
    static scan_mask block(const char* at, unsigned skip) noexcept {
        return literal_stops(at, skip);
    }
#endif
};
// An argument's text may need an escape at a byte below 0x20 (its NUL, and a tab, among them),
// DEL, or 0xC2; the formatter says which of these it escapes.
struct argument_stop {
    static constexpr bool byte(unsigned char c) noexcept {
        return c < 0x20 || c == 0x7f || c == 0xc2;
    }
#if HLOG_SCAN_BLOCK
    static scan_mask block(const char* at, unsigned skip) noexcept {
        return argument_stops(at, skip);
    }
#endif
};

// A JSON line's message is kept as it is up to its first byte below 0x20, '"', '\\', DEL, or
// from 0x80 up (where UTF-8 is checked); the JSON text says how each of these is written.
struct json_stop {
    static constexpr bool byte(unsigned char c) noexcept {
        return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
    }
#if HLOG_SCAN_BLOCK
    static scan_mask block(const char* at, unsigned skip) noexcept {
        return json_stops(at, skip);
    }
#endif
};

// The first byte at or after p that Stop holds; the text must hold one (its NUL does).
template <class Stop>
inline const char* first_stop(const char* p) noexcept {
#if HLOG_SCAN_BLOCK
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const auto skip = static_cast<unsigned>(at % HLOG_SCAN_BLOCK);
    const char* block = p - skip;
    scan_mask found = Stop::block(block, skip);
    while (found == 0) {
        block += HLOG_SCAN_BLOCK;
        found = Stop::block(block, 0);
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
// read, so the text needs no NUL.
template <class Stop>
inline const char* first_stop_before(const char* p, const char* end) noexcept {
#if HLOG_SCAN_BLOCK
    if (p >= end) {
        return end;  // end may begin a page of its own
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const auto skip = static_cast<unsigned>(at % HLOG_SCAN_BLOCK);
    const char* block = p - skip;
    scan_mask found = Stop::block(block, skip);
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
        found = Stop::block(block, 0);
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
