// The scans the formatter runs a block at a time, held against their scalar definitions: the
// end of the format's own text (its next '%' or NUL), and the first byte of an argument's text
// to escape (escapes_at, the escape set's one definition), NUL-ended and within a size; and, at
// a page's end, a JSON line's message (json_text_test holds its scan to its definition). Each
// text is tried at every offset in a block, with every byte value at every place in it, and
// ending right before a page the process may not read; a long text also past where the wide
// scan takes over, which is tried at each of its widths.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "build_info.hpp"
#include "hlog_format.hpp"
#include "hlog_json.hpp"

namespace {

namespace fmt = hlog_detail::formatting;

// The scalar definitions, byte by byte.
const char* literal_end_by_byte(const char* p) {
    while (*p != '\0' && *p != '%') {
        ++p;
    }
    return p;
}
const char* plain_end_by_byte(const char* s) {
    for (;; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == 0 || fmt::escapes_at(c, static_cast<unsigned char>(s[1]))) {
            return s;
        }
    }
}
std::size_t first_escapable_by_byte(const char* text, std::size_t from, std::size_t size) {
    for (std::size_t i = from; i < size; ++i) {
        if (fmt::escapes_byte(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return size;
}

TEST(FormatScan, TheEscapeSetIsC0ButTabDelAndC1) {
    for (int c = 0; c < 256; ++c) {
        const bool c0 = c < 0x20 && c != '\t';
        EXPECT_EQ(fmt::escapes_byte(static_cast<unsigned char>(c)), c0 || c == 0x7f || c == 0xc2)
            << c;
        for (int next = 0; next < 256; ++next) {
            const bool c1 = c == 0xc2 && next >= 0x80 && next <= 0x9f;
            ASSERT_EQ(
                fmt::escapes_at(static_cast<unsigned char>(c), static_cast<unsigned char>(next)),
                c0 || c == 0x7f || c1)
                << c << " " << next;
        }
    }
}

// Every offset 0..63 in an aligned buffer, texts of 0..80 bytes, and in each one byte of every
// value at every place (and the byte after it every C1 continuation and none).
TEST(FormatScan, FindsWhatTheScalarDefinitionsFindAtEveryOffsetAndPlace) {
    alignas(64) static char buffer[256];
    const unsigned char followers[] = {'a', 0x80, 0x9f, 0xa0, 0x00};
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t size = 0; size <= 80; size += size < 20 ? 1 : 7) {
            for (std::size_t place = 0; place <= size; place += size < 40 ? 1 : 5) {
                for (int value = 0; value < 256; ++value) {
                    // What follows matters to a 0xC2 alone.
                    const std::size_t kinds = value == 0xc2 ? sizeof followers : 1;
                    for (std::size_t k = 0; k < kinds; ++k) {
                        std::memset(buffer, 'x', sizeof buffer);
                        char* const text = buffer + offset;
                        text[size] = '\0';
                        if (place < size) {
                            text[place] = static_cast<char>(value);
                            if (place + 1 < size) {
                                text[place + 1] = static_cast<char>(followers[k]);
                            }
                        }
                        ASSERT_EQ(fmt::literal_end(text), literal_end_by_byte(text))
                            << offset << " " << size << " " << place << " " << value;
                        ASSERT_EQ(fmt::plain_end(text), plain_end_by_byte(text))
                            << offset << " " << size << " " << place << " " << value;
                        for (const std::size_t from : {std::size_t{0}, place, place + 1}) {
                            if (from <= size) {
                                ASSERT_EQ(fmt::first_escapable(text, from, size),
                                          first_escapable_by_byte(text, from, size))
                                    << offset << " " << size << " " << place << " " << value
                                    << " from " << from;
                            }
                        }
                    }
                    if (place >= size) {
                        break;  // the value is not in the text
                    }
                }
            }
        }
    }
}

TEST(FormatScan, FindsWhatTheScalarDefinitionsFindInRandomTexts) {
    alignas(64) static char buffer[1024 + 64];
    std::mt19937_64 random(20261225);
    // Mostly plain bytes, with stops and escapes now and then.
    const char rare[] = {'%', '\t', '\n', '\x1b', '\x7f', '\xc2', '\x85', '\xa0'};
    for (int round = 0; round < 20000; ++round) {
        const std::size_t offset = random() % 64;
        const std::size_t size = random() % 1024;
        char* const text = buffer + offset;
        const unsigned density = 1 + static_cast<unsigned>(random() % 200);
        for (std::size_t i = 0; i < size; ++i) {
            text[i] = random() % density == 0 ? rare[random() % sizeof rare]
                                              : static_cast<char>(0x20 + random() % 0x5f);
        }
        text[size] = '\0';
        ASSERT_EQ(fmt::literal_end(text), literal_end_by_byte(text)) << round;
        ASSERT_EQ(fmt::plain_end(text), plain_end_by_byte(text)) << round;
        const std::size_t from = size == 0 ? 0 : random() % size;
        ASSERT_EQ(fmt::first_escapable(text, from, size), first_escapable_by_byte(text, from, size))
            << round;
    }
}

// The two stop sets as the scans read them: the bytes below `below` and those in `equal`.
TEST(FormatScan, TheStopSetsAreTheBytesTheyName) {
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_EQ(hlog_detail::literal_stop::byte(b), c == 0 || c == '%') << c;
        EXPECT_EQ(hlog_detail::argument_stop::byte(b), c < 0x20 || c == 0x7f || c == 0xc2) << c;
    }
}

// Texts long enough for the wide scan, which takes over past a text's first 64 bytes: every
// offset in a 128-byte block, and a stop (or a byte beside the sets' edges) at every place up
// to where two of the widest steps have been taken, and then at places spread beyond.
TEST(FormatScan, FindsWhatTheScalarDefinitionsFindInLongTexts) {
    alignas(128) static char buffer[1024 + 128];
    const unsigned char values[] = {0x00, 0x01, 0x09, 0x0a, 0x1f, 0x20, 0x24, 0x25,
                                    0x26, 0x7e, 0x7f, 0x80, 0xc1, 0xc2, 0xc3, 0xff};
    const unsigned char followers[] = {'a', 0x85};
    const std::size_t offset_step = sanitized ? 7 : 1;
    for (std::size_t offset = 0; offset < 128; offset += offset_step) {
        for (std::size_t place = 0; place < 1000; place += place < 400 ? 1 : 37) {
            for (const unsigned char value : values) {
                for (const unsigned char follower : followers) {
                    std::memset(buffer, 'x', sizeof buffer);
                    char* const text = buffer + offset;
                    text[1000] = '\0';
                    text[place] = static_cast<char>(value);
                    text[place + 1] = static_cast<char>(follower);
                    ASSERT_EQ(fmt::literal_end(text), literal_end_by_byte(text))
                        << offset << " " << place << " " << int{value};
                    ASSERT_EQ(fmt::plain_end(text), plain_end_by_byte(text))
                        << offset << " " << place << " " << int{value};
                    for (const std::size_t size : {std::size_t{1000}, place + 1, place + 150}) {
                        if (size <= 1000) {
                            ASSERT_EQ(fmt::first_escapable(text, 0, size),
                                      first_escapable_by_byte(text, 0, size))
                                << offset << " " << place << " " << int{value} << " in " << size;
                        }
                    }
                    if (value != 0xc2) {
                        break;  // what follows matters to a 0xC2 alone
                    }
                }
            }
        }
    }
}

#if HLOG_SCAN_WIDE
// Each width of the wide scan on its own, whatever this processor would choose: from a block
// aligned to 64 (and one aligned to 128), a stop of every byte value at every place, with no
// limit (a NUL ends the text) and with limits at and about the place. Where the scan stops short
// of a limit, no stop lies before it and no whole step fits between it and the limit.
template <class Stop>
void check_long_stop(const char* (*scan)(const char*, const char*), std::size_t step,
                     const char* name) {
    alignas(128) static char buffer[1024 + 256];
    for (const std::size_t from : {std::size_t{0}, std::size_t{64}}) {
        for (std::size_t place = from; place < 1024; ++place) {
            for (int value = 0; value < 256; ++value) {
                const auto b = static_cast<unsigned char>(value);
                std::memset(buffer, 'x', sizeof buffer);
                buffer[place] = static_cast<char>(b);
                buffer[1024] = '\0';
                const std::size_t first = Stop::byte(b) ? place : 1024;
                ASSERT_EQ(static_cast<std::size_t>(scan(buffer + from, nullptr) - buffer), first)
                    << name << " from " << from << " at " << place << " " << value;
                if (!Stop::byte(b) && value != 'x' + 1) {
                    continue;  // the limits are tried with one stop and one plain byte
                }
                for (const std::size_t limit : {place, place + 1, place + step, place + 2 * step,
                                                from + 64, std::size_t{1024}}) {
                    const auto at =
                        static_cast<std::size_t>(scan(buffer + from, buffer + limit) - buffer);
                    const bool found = Stop::byte(static_cast<unsigned char>(buffer[at]));
                    ASSERT_TRUE(at <= first &&
                                (found ? at == first : at % 64 == 0 && at + step > limit))
                        << name << " from " << from << " at " << place << " " << value << " below "
                        << limit << ": " << at;
                }
            }
        }
    }
}

// A width's scan to the NUL, or with `end` before it.
template <class Stop>
const char* to_end_64(const char* block, const char* end) {
    return end == nullptr ? hlog_detail::long_stop<Stop>(block, hlog_detail::to_nul{})
                          : hlog_detail::long_stop<Stop>(block, hlog_detail::before{end});
}
#if HLOG_SCAN_AVX2
template <class Stop>
const char* to_end_128(const char* block, const char* end) {
    return end == nullptr ? hlog_detail::long_stop_avx2<Stop>(block, hlog_detail::to_nul{})
                          : hlog_detail::long_stop_avx2<Stop>(block, hlog_detail::before{end});
}
#endif

TEST(FormatScan, EachWidthOfTheWideScanFindsTheFirstStop) {
    using hlog_detail::argument_stop;
    using hlog_detail::json_stop;
    using hlog_detail::literal_stop;
    check_long_stop<argument_stop>(&to_end_64<argument_stop>, 64, "64-byte steps");
    check_long_stop<literal_stop>(&to_end_64<literal_stop>, 64, "64-byte steps");
    check_long_stop<json_stop>(&to_end_64<json_stop>, 64, "64-byte steps");
#if HLOG_SCAN_AVX2
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 here: its 128-byte steps are not run";
    }
    check_long_stop<argument_stop>(&to_end_128<argument_stop>, 128, "128-byte steps");
    check_long_stop<literal_stop>(&to_end_128<literal_stop>, 128, "128-byte steps");
    check_long_stop<json_stop>(&to_end_128<json_stop>, 128, "128-byte steps");
#endif
}
#endif

#if !defined(_WIN32)
// A text that ends where the readable memory ends: the scans read no block past the one its last
// byte is in, so none of them faults.
TEST(FormatScan, ReadsNothingPastThePageATextEndsIn) {
    const long page = sysconf(_SC_PAGESIZE);
    void* const map = mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* const first = static_cast<char*>(map);
    char* const guard = first + page;
    ASSERT_EQ(mprotect(guard, static_cast<std::size_t>(page), PROT_NONE), 0);
    // Past 64 bytes the wide scan reads the ends of the longer ones.
    for (std::size_t size = 0; size < 700; ++size) {
        // NUL-ended: the NUL is the page's last byte.
        char* const text = guard - size - 1;
        std::memset(text, 'y', size);
        text[size] = '\0';
        EXPECT_EQ(fmt::literal_end(text), text + size);
        EXPECT_EQ(fmt::plain_end(text), text + size);
        // Sized: its last byte is the page's last byte, and no NUL follows.
        char* const sized = guard - size;
        std::memset(sized, 'z', size);
        EXPECT_EQ(fmt::first_escapable(sized, 0, size), size);
        EXPECT_EQ(hlog_detail::json_text::plain_run(sized, size), size);
        if (size != 0) {
            sized[size - 1] = '\n';
            EXPECT_EQ(fmt::first_escapable(sized, 0, size), size - 1);
            EXPECT_EQ(hlog_detail::json_text::plain_run(sized, size), size - 1);
        }
    }
    munmap(map, static_cast<std::size_t>(page) * 2);
}
#endif

}  // namespace
