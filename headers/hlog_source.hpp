#pragma once

// Where a line was written: the file and line of an HLOG call, and whether lines show them, as
// HLOG_SOURCE or the program says. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "hlog_environment.hpp"

namespace hlog_detail {

// What follows the last '/' of `path`, or its last '\', as Windows compilers write __FILE__.
constexpr const char* base_name(const char* path) noexcept {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') {
            name = at + 1;
        }
    }
    return name;
}

// The longest base name a line shows: a file name's longest on the common file systems. A
// longer one (only a #line directive could make it) is cut to this.
constexpr std::size_t source_file_room = 255;

// The place of one HLOG call, made when the program is compiled: one for each call, its line's
// digits included, so that a line pays only for copying it.
struct source_site {
    constexpr source_site(const char* path, int at) noexcept
        : file(base_name(path)), file_size(size_of(file)), line(at) {
        unsigned rest = at > 0 ? static_cast<unsigned>(at) : 0U;
        do {
            ++digits_size;
            rest /= 10;
        } while (rest != 0);
        rest = at > 0 ? static_cast<unsigned>(at) : 0U;
        for (std::size_t index = digits_size; index > 0; --index) {
            digits[index - 1] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
    }

    const char* file;  // the base name, as the line shows it
    std::size_t file_size;
    int line;
    char digits[10] = {};  // the line in decimal
    std::size_t digits_size = 0;

private:
    static constexpr std::size_t size_of(const char* text) noexcept {
        std::size_t size = 0;
        while (size < source_file_room && text[size] != '\0') {
            ++size;
        }
        return size;
    }
};

// Whether the lines written through HLOG show where they were written. Off unless HLOG_SOURCE
// or the program turns it on; the program's choice overrides HLOG_SOURCE, also when made
// before the environment is read. Lock-free, so any thread may set or read it at any time.
class source_setting {
public:
    static void set(bool on) noexcept {
        state.store((on ? shown : 0) | chosen, std::memory_order_relaxed);
    }

    static bool on() noexcept { return (state.load(std::memory_order_relaxed) & shown) != 0; }

    // Takes the setting from HLOG_SOURCE, unless set() has chosen already; set() wins even when
    // it runs while this does. Called where HLOG_LEVEL is read, and as often.
    static void from_environment() noexcept {
        if ((state.load(std::memory_order_relaxed) & chosen) != 0) {
            return;
        }
        const char* value = std::getenv("HLOG_SOURCE");  // NOLINT(concurrency-mt-unsafe)
        int read = 0;
        if (value != nullptr && value[0] != '\0' && !switch_from_word(value, read)) {
            report_refused("hlog: HLOG_SOURCE=\"", value,
                           "\" is neither on nor off, so lines do not show where they were "
                           "written; accepted, in any case: 1, ON, TRUE or YES, and 0, OFF, "
                           "FALSE or NO\n");
        }
        int unchosen = 0;
        state.compare_exchange_strong(unchosen, read | chosen, std::memory_order_relaxed);
    }

private:
    static constexpr int shown = 1;
    static constexpr int chosen = 2;

    static bool switch_from_word(const char* text, int& read) noexcept {
        static constexpr setting_word<int> words[] = {
            {"1", shown}, {"ON", shown}, {"TRUE", shown}, {"YES", shown},
            {"0", 0},     {"OFF", 0},    {"FALSE", 0},    {"NO", 0},
        };
        return value_of_word(text, words, read);
    }

    // Constant-initialised, so set() works even from another object's static constructor.
    static std::atomic<int> state;
};

inline std::atomic<int> source_setting::state{0};

}  // namespace hlog_detail
