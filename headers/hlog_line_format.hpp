#pragma once

// Which line hlog writes: its text line, or a JSON object a line, as HLOG_FORMAT or the program
// chooses. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdlib>

#include "hlog_level.hpp"

// The lines hlog writes. HLOG_LINE_TEXT: "[time]:[LEVEL     ]--[message]". HLOG_LINE_JSON:
// {"time":"...","level":"...","msg":"..."}, for collectors that read JSON lines.
enum class hlog_line_format : int { HLOG_LINE_TEXT = 0, HLOG_LINE_JSON = 1 };

namespace hlog_detail {

// The line format in force, shared by every thread. Lock-free throughout, as the threshold is,
// so any thread may set or read it at any time, even from another object's static constructor.
class line_format {
public:
    static hlog_line_format get() noexcept {
        return (state.load(std::memory_order_relaxed) & json) != 0
                   ? hlog_line_format::HLOG_LINE_JSON
                   : hlog_line_format::HLOG_LINE_TEXT;
    }

    // From the next line on; overrides HLOG_FORMAT, also when set before it is read. A value
    // outside the enumeration means text, today's line.
    static void set(hlog_line_format format) noexcept {
        state.store((format == hlog_line_format::HLOG_LINE_JSON ? json : 0) | chosen,
                    std::memory_order_relaxed);
    }

    // Takes the format from HLOG_FORMAT, unless set() has chosen one already; set() wins even
    // when it runs while this does. "text" or "json" in any case; unset or empty is text, and
    // any other value is named on standard error, and text is written. The caller makes sure
    // this runs once a process, and holds a lock against a racing setenv of its own.
    static void from_environment() noexcept {
        if ((state.load(std::memory_order_relaxed) & chosen) != 0) {
            return;
        }
        const char* value = std::getenv("HLOG_FORMAT");  // NOLINT(concurrency-mt-unsafe)
        int format = 0;
        if (value != nullptr && equals_ignoring_case(value, "JSON")) {
            format = json;
        } else if (value != nullptr && value[0] != '\0' && !equals_ignoring_case(value, "TEXT")) {
            report_refused_setting("HLOG_FORMAT", value,
                                   "\" is not a line format, so text lines are written; "
                                   "accepted, in any case: text or json\n");
        }
        int unchosen = 0;
        state.compare_exchange_strong(unchosen, format | chosen, std::memory_order_relaxed);
    }

private:
    // state holds `json` for JSON lines, and `chosen` once HLOG_FORMAT or set() has set it; 0
    // until then, which writes text.
    static constexpr int json = 1;
    static constexpr int chosen = 2;

    static std::atomic<int> state;
};

inline std::atomic<int> line_format::state{0};

}  // namespace hlog_detail
