#pragma once

// Which line hlog writes: its text line, or a JSON object a line, as HLOG_FORMAT or the program
// chooses. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdlib>

#include "hlog_environment.hpp"

// The lines hlog writes:
//   HLOG_LINE_TEXT  [time]:[LEVEL     ]--[message]                 (the default)
//   HLOG_LINE_JSON  {"time":"...","level":"...","msg":"..."}       for collectors of JSON lines
enum class hlog_line_format : int { HLOG_LINE_TEXT = 0, HLOG_LINE_JSON = 1 };

namespace hlog_detail {

// The line format in force, shared by every thread. Lock-free throughout, as the threshold is,
// so any thread may set or read it at any time, even from another object's static constructor;
// each line reads it once, and is written whole in that format.
class line_format {
public:
    static hlog_line_format get() noexcept {
        return static_cast<hlog_line_format>(state.load(std::memory_order_relaxed) & format_mask);
    }

    // From the next line on; overrides HLOG_FORMAT, also when set before it is read. A value
    // outside the enumeration means text, today's line.
    static void set(hlog_line_format format) noexcept {
        state.store(known(format) | chosen, std::memory_order_relaxed);
    }

    // Takes the format from HLOG_FORMAT, unless set() has chosen one already; set() wins even
    // when it runs while this does. The caller makes sure this runs once a process, and holds
    // a lock against a racing setenv of its own.
    static void from_environment() noexcept {
        if ((state.load(std::memory_order_relaxed) & chosen) != 0) {
            return;
        }
        const char* value = std::getenv("HLOG_FORMAT");  // NOLINT(concurrency-mt-unsafe)
        int format = static_cast<int>(hlog_line_format::HLOG_LINE_TEXT);
        if (value != nullptr && equals_ignoring_case(value, "JSON")) {
            format = static_cast<int>(hlog_line_format::HLOG_LINE_JSON);
        } else if (value != nullptr && value[0] != '\0' && !equals_ignoring_case(value, "TEXT")) {
            report_refused("hlog: HLOG_FORMAT=\"", value,
                           "\" is not a line format, so text lines are written; accepted, in any "
                           "case: text or json\n");
        }
        int unchosen = 0;
        state.compare_exchange_strong(unchosen, format | chosen, std::memory_order_relaxed);
    }

private:
    // state holds the format in its low byte, and `chosen` once HLOG_FORMAT or set() has set
    // it; 0 until then, text.
    static constexpr int format_mask = 0xff;
    static constexpr int chosen = 0x100;

    static constexpr int known(hlog_line_format format) noexcept {
        return format == hlog_line_format::HLOG_LINE_JSON
                   ? static_cast<int>(hlog_line_format::HLOG_LINE_JSON)
                   : static_cast<int>(hlog_line_format::HLOG_LINE_TEXT);
    }

    // Constant-initialised, so set() works even from another object's static constructor.
    static std::atomic<int> state;
};

inline std::atomic<int> line_format::state{0};

}  // namespace hlog_detail
