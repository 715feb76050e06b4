#pragma once

// The shapes a line's time can take, and the one in force, as HLOG_TIME or the program sets
// it. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdlib>

#include "hlog_environment.hpp"

// How a line's time is written; the fraction is cut, not rounded, so it never runs ahead of
// the clock:
//   HLOG_TIME_SECONDS      [2026-12-22 09:41:07]              local time (the default)
//   HLOG_TIME_MS           [2026-12-22 09:41:07.123]          local time
//   HLOG_TIME_US           [2026-12-22 09:41:07.123456]       local time
//   HLOG_TIME_RFC3339      [2026-12-22T09:41:07.123+01:00]    local time and its offset then
//   HLOG_TIME_RFC3339_UTC  [2026-12-22T09:41:07.123Z]         UTC
enum class hlog_time : int {
    HLOG_TIME_SECONDS = 0,
    HLOG_TIME_MS = 1,
    HLOG_TIME_US = 2,
    HLOG_TIME_RFC3339 = 3,
    HLOG_TIME_RFC3339_UTC = 4
};

namespace hlog_detail {

// The shape of the time in force, shared by every thread. Lock-free throughout, so any thread
// may set or read it at any time, even from another object's static constructor; each line
// reads it once, and is written whole in that shape.
class time_format {
public:
    static hlog_time get() noexcept {
        return static_cast<hlog_time>(state.load(std::memory_order_relaxed) & shape_mask);
    }

    // Lines from the next on take `shape`. It overrides HLOG_TIME, also when set before the
    // environment is read. A value outside the enumeration means the default, whole seconds.
    static void set(hlog_time shape) noexcept {
        state.store(known(shape) | chosen, std::memory_order_relaxed);
    }

    // Takes the shape from HLOG_TIME, unless set() has chosen one already; set() wins even
    // when it runs while this does. The caller makes sure this runs once a process, and holds
    // a lock against a racing setenv of its own.
    static void from_environment() noexcept {
        if ((state.load(std::memory_order_relaxed) & chosen) != 0) {
            return;
        }
        const char* value = std::getenv("HLOG_TIME");  // NOLINT(concurrency-mt-unsafe)
        int shape = static_cast<int>(hlog_time::HLOG_TIME_SECONDS);
        if (value != nullptr && value[0] != '\0' && !shape_from_name(value, shape)) {
            report_refused("hlog: HLOG_TIME=\"", value,
                           "\" is not a time format, so the time is written in whole seconds; "
                           "accepted, in any case: seconds, ms, us, rfc3339, rfc3339-utc\n");
        }
        int unchosen = 0;
        state.compare_exchange_strong(unchosen, shape | chosen, std::memory_order_relaxed);
    }

private:
    // state holds the shape in its low byte, and `chosen` once HLOG_TIME or set() has set it;
    // 0 until then, whole seconds.
    static constexpr int shape_mask = 0xff;
    static constexpr int chosen = 0x100;

    static constexpr int known(hlog_time shape) noexcept {
        const int value = static_cast<int>(shape);
        return value >= static_cast<int>(hlog_time::HLOG_TIME_SECONDS) &&
                       value <= static_cast<int>(hlog_time::HLOG_TIME_RFC3339_UTC)
                   ? value
                   : static_cast<int>(hlog_time::HLOG_TIME_SECONDS);
    }

    static bool shape_from_name(const char* text, int& shape) noexcept {
        static const char* const names[] = {"SECONDS", "MS", "US", "RFC3339", "RFC3339-UTC"};
        for (int index = 0; index < static_cast<int>(sizeof names / sizeof names[0]); ++index) {
            if (equals_ignoring_case(text, names[index])) {
                shape = index;
                return true;
            }
        }
        return false;
    }

    // Constant-initialised, so set() works even from another object's static constructor.
    static std::atomic<int> state;
};

inline std::atomic<int> time_format::state{0};

}  // namespace hlog_detail
