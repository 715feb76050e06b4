#pragma once

// The levels: their names, which of them are urgent, and the threshold below which lines are
// dropped, as HLOG_LEVEL or the program sets it. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdlib>

#include "hlog_environment.hpp"

enum class hlog_level : int { HLOG_INFO = 0, HLOG_WARN = 1, HLOG_ERR = 2, HLOG_CRIT = 3 };

namespace hlog_detail {

// The name a log line shows for `level`; "UNKNOWN" for a value outside the enumeration.
constexpr const char* level_name(hlog_level level) noexcept {
    switch (level) {
    case hlog_level::HLOG_INFO:
        return "INFO";
    case hlog_level::HLOG_WARN:
        return "WARNING";
    case hlog_level::HLOG_ERR:
        return "ERROR";
    case hlog_level::HLOG_CRIT:
        return "CRITICAL";
    }
    return "UNKNOWN";
}

// Errors, and values outside the enumeration (a caller's bug), are what a user needs after a
// crash: they leave for the operating system before WRITE_LOG returns.
constexpr bool is_urgent(hlog_level level) noexcept {
    return level != hlog_level::HLOG_INFO && level != hlog_level::HLOG_WARN;
}

// The lowest level written, shared by every thread. Lock-free throughout, so any thread may set
// or read it at any time, even from another object's static constructor.
class threshold {
public:
    // True for a line the threshold drops, decided before the clock, the format or the stream
    // is touched. A value outside the enumeration, negative ones included, compares as an
    // unsigned number above every threshold, so it is never dropped.
    static bool drops(hlog_level level) noexcept {
        return static_cast<unsigned>(level) <
               static_cast<unsigned>(state.load(std::memory_order_relaxed) & level_mask);
    }

    // Lines below `level` are dropped from the next line on. It overrides HLOG_LEVEL, also when
    // set before the environment is read. A value outside the enumeration means every level,
    // as a misspelt HLOG_LEVEL does: a mistake never silences the log.
    static void set(hlog_level level) noexcept {
        state.store(floor_of(level) | chosen, std::memory_order_relaxed);
    }

    static hlog_level get() noexcept {
        return static_cast<hlog_level>(state.load(std::memory_order_relaxed) & level_mask);
    }

    // Takes the threshold from HLOG_LEVEL, unless set() has chosen one already; set() wins even
    // when it runs while this does. The caller makes sure this runs once a process, and holds
    // a lock against a racing setenv of its own.
    static void from_environment() noexcept {
        if ((state.load(std::memory_order_relaxed) & chosen) != 0) {
            return;
        }
        const char* value = std::getenv("HLOG_LEVEL");  // NOLINT(concurrency-mt-unsafe)
        int floor = static_cast<int>(hlog_level::HLOG_INFO);
        if (value != nullptr && value[0] != '\0' && !level_from_name(value, floor)) {
            report_refused(value);
        }
        int unchosen = 0;
        state.compare_exchange_strong(unchosen, floor | chosen, std::memory_order_relaxed);
    }

private:
    // state holds the lowest level written in its low byte, and `chosen` once HLOG_LEVEL or
    // set() has set it; 0 until then, which writes every level.
    static constexpr int level_mask = 0xff;
    static constexpr int chosen = 0x100;

    // The threshold `level` stands for: itself, or every level for a value outside the
    // enumeration.
    static constexpr int floor_of(hlog_level level) noexcept {
        const int value = static_cast<int>(level);
        return value >= static_cast<int>(hlog_level::HLOG_INFO) &&
                       value <= static_cast<int>(hlog_level::HLOG_CRIT)
                   ? value
                   : static_cast<int>(hlog_level::HLOG_INFO);
    }

    // The level HLOG_LEVEL names: a name a line shows or an enumerator's short form, in any
    // case.
    static bool level_from_name(const char* text, int& floor) noexcept {
        struct level_word {
            const char* word;
            hlog_level level;
        };
        static constexpr level_word words[] = {
            {"INFO", hlog_level::HLOG_INFO}, {"WARNING", hlog_level::HLOG_WARN},
            {"WARN", hlog_level::HLOG_WARN}, {"ERROR", hlog_level::HLOG_ERR},
            {"ERR", hlog_level::HLOG_ERR},   {"CRITICAL", hlog_level::HLOG_CRIT},
            {"CRIT", hlog_level::HLOG_CRIT},
        };
        const level_word* match = nullptr;
        // A loop rather than std::find_if, which would cost every includer <algorithm>.
        for (const level_word& candidate : words) {
            // cppcheck-suppress useStlAlgorithm
            if (equals_ignoring_case(text, candidate.word)) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr) {
            return false;
        }
        floor = static_cast<int>(match->level);
        return true;
    }

    // One line on standard error, so a misspelt HLOG_LEVEL is seen rather than silently
    // obeyed.
    static void report_refused(const char* value) noexcept {
        hlog_detail::report_refused(
            "hlog: HLOG_LEVEL=\"", value,
            "\" is not a level, so every level is written; accepted, in any case: "
            "INFO, WARNING or WARN, ERROR or ERR, CRITICAL or CRIT\n");
    }

    // Constant-initialised, so set() works even from another object's static constructor.
    static std::atomic<int> state;
};

inline std::atomic<int> threshold::state{0};

}  // namespace hlog_detail
