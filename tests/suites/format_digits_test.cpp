// The formatter's digit writers, every 32-bit value: each is held against a decimal (or hex)
// counter that steps with the value, and the counter against snprintf at the start of every
// thread's range and every 4,096 values, so that each value's digits are snprintf's. The 64-bit
// writers on a sample. Under a sanitizer, which makes each value many times dearer, a sample of
// the 32-bit values too.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "hlog_format.hpp"

namespace {

namespace fmt = hlog_detail::formatting;

// A number's digits in a base, most significant first, counted up one at a time.
class counter {
public:
    // Rendering goes through set(), which reads base_ and upper_, so both are initialised before
    // the body runs. Any base other than 10 is treated as hex.
    counter(std::uint32_t value, unsigned base, bool upper) : base_(base), upper_(upper) {
        set(value);
    }
    // Digits sit at the right end of digits_, so that step() can grow the number to the left
    // without moving it: 255 in hex puts "ff" in the last two bytes. The terminator is not copied.
    // A 32-bit value has at most ten digits, which leaves room in both arrays.
    void set(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, base_ == 10 ? "%u" : upper_ ? "%X" : "%x", value);
        size_ = std::strlen(text);
        std::memcpy(digits_ + sizeof digits_ - size_, text, size_);
    }
    // Adds one on the text itself, carrying from the right, so the expected digits come neither
    // from the formatter nor from an snprintf call per value. 199 turns its two nines to zeros and
    // then 1 into 2, giving 200.
    void step() {
        const char top = base_ == 10 ? '9' : upper_ ? 'F' : 'f';
        std::size_t i = sizeof digits_;
        while (i > sizeof digits_ - size_ && digits_[i - 1] == top) {
            digits_[--i] = '0';
        }
        // The carry ran through every digit, so the number gains one: 99 has become 00, and a 1
        // goes in front to make 100.
        if (i == sizeof digits_ - size_) {
            digits_[i - 1] = '1';
            ++size_;
        } else {
            char& d = digits_[i - 1];
            // In decimal a '9' never gets here, as the loop above has already turned it to zero;
            // in hex it is followed by the letter A in the counter's case, since the two are not
            // adjacent in the character set.
            d = d == '9' ? (upper_ ? 'A' : 'a') : static_cast<char>(d + 1);
        }
    }
    // Not null-terminated: read exactly size() characters.
    const char* text() const { return digits_ + sizeof digits_ - size_; }
    std::size_t size() const { return size_; }
    // The digits with zeros in front, to `width` of them.
    bool same_padded(const char* got, std::size_t width) const {
        // Needs width to be at least size_, or the unsigned subtraction wraps. The fraction test
        // keeps to this by passing only values below 10^width.
        const std::size_t zeros = width - size_;
        for (std::size_t i = 0; i < zeros; ++i) {
            if (got[i] != '0') {
                return false;
            }
        }
        return std::memcmp(got + zeros, text(), size_) == 0;
    }
    // The fresh counter takes its digits from snprintf through set(), so this catches a step()
    // that went wrong earlier in the run.
    bool matches_snprintf(std::uint32_t value) const {
        counter fresh(value, base_, upper_);
        return fresh.size_ == size_ && std::memcmp(fresh.text(), text(), size_) == 0;
    }

private:
    char digits_[16];
    std::size_t size_ = 0;
    unsigned base_;
    bool upper_;
};

// Runs check(first, last) over [0, 2^32) split among threads, stepping by `stride`; returns
// the values that failed (at most a few of each thread's).
template <class Check>
std::vector<std::uint64_t> every_value(std::uint64_t stride, Check check) {
    const unsigned threads =
        std::thread::hardware_concurrency() == 0 ? 2 : std::thread::hardware_concurrency();
    // 2^32 itself does not fit in 32 bits, so the bounds and the loop variables are 64-bit.
    const std::uint64_t total = std::uint64_t{1} << 32;
    const std::uint64_t chunk = (total / threads + stride - 1) / stride * stride;
    // One list per thread, all created before any thread starts: each thread appends only to its
    // own, so no lock is needed, and the lists are read only after the joins.
    std::vector<std::vector<std::uint64_t>> failed(threads);
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t first = t * chunk;
        const std::uint64_t last = first + chunk < total ? first + chunk : total;
        // t, first and last are copied because they change or end with each loop pass; check and
        // failed are taken by reference and outlive the threads, which are joined below.
        running.emplace_back([&, t, first, last] { check(first, last, failed[t]); });
    }
    for (std::thread& th : running) {
        th.join();
    }
    std::vector<std::uint64_t> all;
    for (const auto& f : failed) {
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// A sanitizer's build looks at one value in 997 (a prime, so every digit position varies).
constexpr std::uint64_t stride = sanitized ? 997 : 1;

std::string failures_text(const std::vector<std::uint64_t>& failed) {
    std::string text;
    for (std::size_t i = 0; i < failed.size() && i < 10; ++i) {
        text += std::to_string(failed[i]) + " ";
    }
    return text;
}

TEST(FormatDigits, WritesEveryThirtyTwoBitValueInDecimalAsSnprintfDoes) {
    const auto failed = every_value(
        stride, [](std::uint64_t first, std::uint64_t last, std::vector<std::uint64_t>& failed) {
            counter expected(static_cast<std::uint32_t>(first), 10, false);
            char forward[16];
            char backward[24];
            // v must be wider than 32 bits: last can be 2^32, which a 32-bit v would never reach,
            // wrapping to 0 instead. The limit on failures keeps a broken writer from flooding the
            // report.
            for (std::uint64_t v = first; v < last && failed.size() < 4; v += stride) {
                const auto n = static_cast<std::uint32_t>(v);
                // step() moves by one only, so a sampled run renders each value afresh with
                // snprintf and needs no separate check of the counter.
                if (stride != 1) {
                    expected.set(n);
                } else if ((v & 4095) == 0 && !expected.matches_snprintf(n)) {
                    failed.push_back(v);  // the counter itself went wrong
                }
                // decimal_forward fills from the front and returns the end of the digits;
                // decimal_digits fills back from the end it is given and returns their start.
                // Lengths are compared before bytes.
                const char* const end = fmt::decimal_forward(forward, n);
                const char* const start = fmt::decimal_digits(backward + sizeof backward, n);
                const std::size_t size = expected.size();
                if (static_cast<std::size_t>(end - forward) != size ||
                    std::memcmp(forward, expected.text(), size) != 0 ||
                    static_cast<std::size_t>(backward + sizeof backward - start) != size ||
                    std::memcmp(start, expected.text(), size) != 0 || fmt::digit_count(n) != size) {
                    failed.push_back(v);
                }
                if (stride == 1) {
                    // Runs on every pass, failed or not, to keep the counter level with v.
                    expected.step();
                }
            }
        });
    EXPECT_TRUE(failed.empty()) << "values written wrong: " << failures_text(failed);
}

TEST(FormatDigits, WritesEveryThirtyTwoBitValueInHexAsSnprintfDoes) {
    const auto failed = every_value(
        stride, [](std::uint64_t first, std::uint64_t last, std::vector<std::uint64_t>& failed) {
            // Two counters, because the letters differ by case; the length does not, so the lower
            // one's size serves for both.
            counter lower(static_cast<std::uint32_t>(first), 16, false);
            counter upper(static_cast<std::uint32_t>(first), 16, true);
            char backward[24];
            char* const end = backward + sizeof backward;
            for (std::uint64_t v = first; v < last && failed.size() < 4; v += stride) {
                const auto n = static_cast<std::uint32_t>(v);
                if (stride != 1) {
                    lower.set(n);
                    upper.set(n);
                } else if ((v & 4095) == 0 &&
                           (!lower.matches_snprintf(n) || !upper.matches_snprintf(n))) {
                    failed.push_back(v);
                }
                const std::size_t size = lower.size();
                const char* start = fmt::hex_digits(end, n, false);
                bool right = static_cast<std::size_t>(end - start) == size &&
                             std::memcmp(start, lower.text(), size) == 0 &&
                             fmt::hex_digit_count(n) == size;
                start = fmt::hex_digits(end, n, true);
                right = right && static_cast<std::size_t>(end - start) == size &&
                        std::memcmp(start, upper.text(), size) == 0;
                if (!right) {
                    failed.push_back(v);
                }
                if (stride == 1) {
                    lower.step();
                    upper.step();
                }
            }
        });
    EXPECT_TRUE(failed.empty()) << "values written wrong: " << failures_text(failed);
}

// digits_forward writes a %.Nf fraction: exactly `count` digits, zeros in front, for every value
// below 10^count.
TEST(FormatDigits, WritesEveryFractionOfOneToNineDigitsWithItsZeros) {
    // Nine is the longest count whose every value fits the 32-bit argument: 10^9 - 1 does, 10^10 -
    // 1 does not.
    for (int count = 1; count <= 9; ++count) {
        std::uint64_t limit = 1;
        for (int i = 0; i < count; ++i) {
            limit *= 10;
        }
        std::atomic<std::uint64_t> wrong{0};
        std::atomic<std::uint64_t> first_wrong{0};
        const unsigned threads =
            std::thread::hardware_concurrency() == 0 ? 2 : std::thread::hardware_concurrency();
        // Rounded up so the ranges cover the whole limit. With limit 10 and 8 threads the chunk is
        // 2: threads 0 to 4 take two values each, and the rest start at 10 or beyond and return at
        // once.
        const std::uint64_t chunk = (limit + threads - 1) / threads;
        std::vector<std::thread> running;
        for (unsigned t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                const std::uint64_t from = t * chunk;
                const std::uint64_t to = from + chunk < limit ? from + chunk : limit;
                if (from >= to) {
                    return;
                }
                counter expected(static_cast<std::uint32_t>(from), 10, false);
                char out[16];
                for (std::uint64_t v = from; v < to; v += stride) {
                    if (stride != 1) {
                        expected.set(static_cast<std::uint32_t>(v));
                    }
                    const char* const end =
                        fmt::digits_forward(out, static_cast<std::uint32_t>(v), count);
                    // For 7 with a count of 3 the writer must give "007": two zeros, then the
                    // counter's own "7".
                    if (end - out != count || !expected.same_padded(out, count)) {
                        // The old value is 0 for one thread only, so first_wrong is stored once.
                        // It is the first failure in time, not necessarily the smallest value.
                        if (wrong++ == 0) {
                            first_wrong = v;
                        }
                    }
                    if (stride == 1) {
                        expected.step();
                    }
                }
            });
        }
        for (std::thread& th : running) {
            th.join();
        }
        EXPECT_EQ(wrong.load(), 0u) << count << " digits, first wrong at " << first_wrong.load();
    }
}

// Past 32 bits, and in the bases of 2, 8 and 16: edges and a random sample against snprintf.
TEST(FormatDigits, WritesSixtyFourBitValuesInEveryBaseAsSnprintfDoes) {
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         9,
                                         10,
                                         UINT32_MAX,
                                         std::uint64_t{UINT32_MAX} + 1,
                                         UINT64_MAX,
                                         UINT64_MAX / 10,
                                         10000000000000000000u,
                                         9999999999999999999u};
    for (int bits = 1; bits <= 64; ++bits) {
        // Shifting a 64-bit value by 64 is undefined, so the widest case is spelled out. For 8
        // bits the two values added are 255 and 128, the largest and smallest of that length.
        const std::uint64_t top = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
        values.push_back(top);
        values.push_back(top / 2 + 1);
    }
    std::uint64_t power = 1;
    for (int i = 0; i < 20; ++i) {
        values.push_back(power - 1);
        values.push_back(power);
        // The last pass multiplies 10^19 past 64 bits; unsigned arithmetic wraps, and the result
        // is not used.
        power *= 10;
    }
    std::mt19937_64 random(20261225);
    for (int i = 0; i < 200000; ++i) {
        // The random shift, 0 to 63, spreads the sample over all lengths; unshifted, nearly every
        // value would have 19 or 20 digits.
        values.push_back(random() >> (random() % 64));
    }
    for (const std::uint64_t v : values) {
        char expected[80];
        // Binary is the longest form, up to 64 digits.
        char buffer[80];
        char* const end = buffer + sizeof buffer;
        std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
        ASSERT_EQ(std::string(fmt::decimal_digits(end, v), end), expected) << v;
        ASSERT_EQ(fmt::digit_count(v), std::strlen(expected)) << v;
        char forward[24];
        ASSERT_EQ(std::string(forward, fmt::put_decimal(forward, v)), expected) << v;
        std::snprintf(expected, sizeof expected, "%llx", static_cast<unsigned long long>(v));
        ASSERT_EQ(std::string(fmt::hex_digits(end, v, false), end), expected) << v;
        // The third argument is the number of bits each digit stands for: 4 for hex here, 3 for
        // octal and 1 for binary below.
        ASSERT_EQ(std::string(fmt::power_of_two_digits(end, v, 4, false), end), expected) << v;
        ASSERT_EQ(fmt::hex_digit_count(v), std::strlen(expected)) << v;
        std::snprintf(expected, sizeof expected, "%llX", static_cast<unsigned long long>(v));
        ASSERT_EQ(std::string(fmt::hex_digits(end, v, true), end), expected) << v;
        std::snprintf(expected, sizeof expected, "%llo", static_cast<unsigned long long>(v));
        ASSERT_EQ(std::string(fmt::power_of_two_digits(end, v, 3, false), end), expected) << v;
        std::string binary;
        // Puts the lowest bit in front each time: 6 gives "0", "10", "110". The empty() test makes
        // zero come out as "0" and not as nothing.
        for (std::uint64_t b = v; b != 0 || binary.empty(); b >>= 1) {
            binary.insert(binary.begin(), static_cast<char>('0' + (b & 1)));
        }
        ASSERT_EQ(std::string(fmt::power_of_two_digits(end, v, 1, false), end), binary) << v;
    }
}

}  // namespace
