#pragma once

// The formatter's digit tables and writers: an unsigned value's decimal, hex and octal digits,
// backwards from the end of a buffer or forwards into the room. Internal to hlog; include
// hlog.hpp.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_platform_scan.hpp"

namespace hlog_detail {
namespace formatting {

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "00" to "ff", for two lower-case hex digits at once.
inline constexpr char hex_pairs[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

inline constexpr std::uint64_t powers_of_ten[] = {1u,
                                                  10u,
                                                  100u,
                                                  1000u,
                                                  10000u,
                                                  100000u,
                                                  1000000u,
                                                  10000000u,
                                                  100000000u,
                                                  1000000000u,
                                                  10000000000u,
                                                  100000000000u,
                                                  1000000000000u,
                                                  10000000000000u,
                                                  100000000000000u,
                                                  1000000000000000u,
                                                  10000000000000000u,
                                                  100000000000000000u,
                                                  1000000000000000000u,
                                                  10000000000000000000u};

// How many decimal digits v has: log10 from its bit length, then one comparison.
inline std::size_t digit_count(std::uint64_t v) noexcept {
    const unsigned guess = (bit_length(v) * 1233) >> 12;
    return guess + ((v | 1) >= powers_of_ten[guess] ? 1 : 0);  // and 0 has one
}

inline std::size_t hex_digit_count(std::uint64_t v) noexcept {
    return (bit_length(v) + 3) / 4;
}

// Writes v's decimal digits so that they end at `end`; returns where they start.
inline char* decimal_digits(char* end, std::uint64_t v) noexcept {
    // Narrower arithmetic where the value allows it.
    if (v <= UINT32_MAX) {
        auto w = static_cast<std::uint32_t>(v);
        while (w >= 100) {
            const std::uint32_t pair = (w % 100) * 2;
            w /= 100;
            end -= 2;
            std::memcpy(end, digit_pairs + pair, 2);
        }
        if (w >= 10) {
            end -= 2;
            std::memcpy(end, digit_pairs + static_cast<std::size_t>(w) * 2, 2);
        } else {
            *--end = static_cast<char>('0' + w);
        }
        return end;
    }
    while (v >= 100) {
        const std::size_t pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + v * 2, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// A 32-bit value's decimal digits written forward from o, in pairs from the top; returns where
// they end. t holds the value over a power of 100 as 32.32 fixed point: its top half is the
// leading pair (or digit), and each multiplication of its fraction by 100 brings up the next
// pair. The constants are checked against every 32-bit value (tests/suites/format_digits_test).
inline char* leading_digits(char* o, std::uint64_t t, bool one) noexcept {
    const auto top = static_cast<std::uint32_t>(t >> 32);
    if (one) {
        *o = static_cast<char>('0' + top);
        return o + 1;
    }
    std::memcpy(o, digit_pairs + static_cast<std::size_t>(top) * 2, 2);
    return o + 2;
}
inline char* next_pair(char* o, std::uint64_t& t) noexcept {
    t = std::uint64_t{100} * static_cast<std::uint32_t>(t);
    std::memcpy(o, digit_pairs + static_cast<std::size_t>(t >> 32) * 2, 2);
    return o + 2;
}
// n's digits for a value below 100, 10^4, 10^6, 10^8 or 2^32: as many as that bound allows, or
// one fewer when `one` (the leading digit alone, not a pair); zeros in front where n is shorter.
inline char* below_1e2(char* o, std::uint32_t n, bool one) noexcept {
    if (one) {
        *o = static_cast<char>('0' + n);
        return o + 1;
    }
    std::memcpy(o, digit_pairs + static_cast<std::size_t>(n) * 2, 2);
    return o + 2;
}
inline char* below_1e4(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = n * std::uint64_t{42949673};  // 2^32 / 10^2, rounded up
    o = leading_digits(o, t, one);
    return next_pair(o, t);
}
inline char* below_1e6(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = n * std::uint64_t{429497};  // 2^32 / 10^4, rounded up
    o = leading_digits(o, t, one);
    o = next_pair(o, t);
    return next_pair(o, t);
}
inline char* below_1e8(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = ((n * std::uint64_t{2251799814}) >> 19) + 4;  // 2^51 / 10^6
    o = leading_digits(o, t, one);
    o = next_pair(o, t);
    o = next_pair(o, t);
    return next_pair(o, t);
}
inline char* below_2e32(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = ((n * std::uint64_t{2882303762}) >> 26) + 4;  // 2^58 / 10^8
    o = leading_digits(o, t, one);
    o = next_pair(o, t);
    o = next_pair(o, t);
    o = next_pair(o, t);
    return next_pair(o, t);
}

inline char* decimal_forward(char* o, std::uint32_t n) noexcept {
    if (n < 100) {
        return below_1e2(o, n, n < 10);
    }
    if (n < 1000000) {
        if (n < 10000) {
            return below_1e4(o, n, n < 1000);
        }
        return below_1e6(o, n, n < 100000);
    }
    if (n < 100000000) {
        return below_1e8(o, n, n < 10000000);
    }
    return below_2e32(o, n, n < 1000000000);
}

// Exactly `count` digits of f (count 1 to 9, f below 10^count), zeros in front, written forward
// from o as decimal_forward writes them; returns where they end.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the value, then its digit count
inline char* digits_forward(char* o, std::uint32_t f, int count) noexcept {
    switch (count) {
    case 1:
    case 2:
        return below_1e2(o, f, count == 1);
    case 3:
    case 4:
        return below_1e4(o, f, count == 3);
    case 5:
    case 6:
        return below_1e6(o, f, count == 5);
    case 7:
    case 8:
        return below_1e8(o, f, count == 7);
    default:
        return below_2e32(o, f, true);
    }
}

// v's decimal digits at o; returns where they end.
inline char* put_decimal(char* o, std::uint64_t v) noexcept {
    if (v <= UINT32_MAX) {
        return decimal_forward(o, static_cast<std::uint32_t>(v));
    }
    char* const end = o + digit_count(v);
    (void)decimal_digits(end, v);
    return end;
}

// Writes v's hex digits so that they end at `end`; returns where they start.
inline char* hex_digits(char* end, std::uint64_t v, bool upper) noexcept {
    const char* const hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (!upper) {  // a byte at a time
        while (v >= 0x100) {
            end -= 2;
            std::memcpy(end, hex_pairs + (v & 0xff) * 2, 2);
            v >>= 8;
        }
        if (v >= 0x10) {
            end -= 2;
            std::memcpy(end, hex_pairs + v * 2, 2);
        } else {
            *--end = hex[v];
        }
        return end;
    }
    do {
        *--end = hex[v & 15];
        v >>= 4;
    } while (v != 0);
    return end;
}

// Writes v's digits in a base of 2^bits (1 binary, 3 octal, 4 hex) so that they end at `end`;
// returns where they start.
inline char* power_of_two_digits(char* end, std::uint64_t v, unsigned bits, bool upper) noexcept {
    const char* const digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    do {
        *--end = digits[v & mask];
        v >>= bits;
    } while (v != 0);
    return end;
}

}  // namespace formatting
}  // namespace hlog_detail
