#pragma once

// The levels: their names, their ranks, which of them are urgent, and the threshold below which
// lines are dropped, as HLOG_LEVEL or the program sets it. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdlib>

#include "hlog_environment.hpp"

// DEBUG is below INFO, so that two levels compare as their importance does; the other four keep
// the values they always had.
enum class hlog_level : int {
    HLOG_DEBUG = -1,
    HLOG_INFO = 0,
    HLOG_WARN = 1,
    HLOG_ERR = 2,
    HLOG_CRIT = 3
};

namespace hlog_detail {

// The name a log line shows for `level`; "UNKNOWN" for a value outside the enumeration.
constexpr const char* level_name(hlog_level level) noexcept {
    switch (level) {
    case hlog_level::HLOG_DEBUG:
        return "DEBUG";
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

// Where `level` stands: DEBUG 0, INFO 1, up to CRITICAL 4, and every value outside the
// enumeration above them all. The int becomes unsigned before the one is added, so a negative
// value lands above too, and nothing overflows.
constexpr unsigned level_rank(hlog_level level) noexcept {
    return static_cast<unsigned>(static_cast<int>(level)) + 1U;
}

// A place for each level in a table indexed by level, DEBUG's first, and one more, the last,
// that every value outside the enumeration shares ("UNKNOWN").
constexpr int level_places = 6;
constexpr int level_place(hlog_level level) noexcept {
    const unsigned rank = level_rank(level);
    return rank < static_cast<unsigned>(level_places - 1) ? static_cast<int>(rank)
                                                          : level_places - 1;
}
constexpr hlog_level level_at_place(int place) noexcept {
    return static_cast<hlog_level>(place - 1);
}

// Errors, and values outside the enumeration (a caller's bug), are what a user needs after a
// crash: they leave for the operating system before WRITE_LOG returns.
constexpr bool is_urgent(hlog_level level) noexcept {
    return level_rank(level) >= level_rank(hlog_level::HLOG_ERR);
}

// The lowest level written, shared by every thread. Lock-free throughout, so any thread may set
// or read it at any time, even from another object's static constructor.
class threshold {
public:
    // True for a line the threshold drops, decided before the clock, the format or the stream
    // is touched. A value outside the enumeration ranks above every threshold, so it is never
    // dropped. Until the threshold is set or HLOG_LEVEL read nothing is dropped here: a call
    // that finds no logger yet creates it, which reads HLOG_LEVEL, and then asks again.
    static bool drops(hlog_level level) noexcept {
        return level_rank(level) <
               static_cast<unsigned>(state.load(std::memory_order_relaxed) & rank_mask);
    }

    // Lines below `level` are dropped from the next line on. It overrides HLOG_LEVEL, also when
    // set before the environment is read. A value outside the enumeration means the default,
    // every level from INFO up, as a misspelt HLOG_LEVEL does: a mistake never silences the
    // log.
    static void set(hlog_level level) noexcept {
        state.store(rank_floor(level) | chosen, std::memory_order_relaxed);
    }

    // HLOG_INFO, the default, until set() or HLOG_LEVEL has chosen.
    static hlog_level get() noexcept {
        const int now = state.load(std::memory_order_relaxed);
        return (now & chosen) != 0 ? static_cast<hlog_level>((now & rank_mask) - 1)
                                   : hlog_level::HLOG_INFO;
    }

    // Takes the threshold from HLOG_LEVEL, unless set() has chosen one already; set() wins even
    // when it runs while this does. The caller makes sure this runs once a process, and holds
    // a lock against a racing setenv of its own.
    static void from_environment() noexcept {
        if ((state.load(std::memory_order_relaxed) & chosen) != 0) {
            return;
        }
        const char* value = std::getenv("HLOG_LEVEL");  // NOLINT(concurrency-mt-unsafe)
        hlog_level floor = hlog_level::HLOG_INFO;
        if (value != nullptr && value[0] != '\0' && !level_from_name(value, floor)) {
            report_refused("hlog: HLOG_LEVEL=\"", value,
                           "\" is not a level, so every level from INFO up is written; "
                           "accepted, in any case: DEBUG, INFO, WARNING or WARN, ERROR or ERR, "
                           "CRITICAL or CRIT\n");
        }
        int unchosen = 0;
        state.compare_exchange_strong(unchosen, rank_floor(floor) | chosen,
                                      std::memory_order_relaxed);
    }

private:
    // state holds the rank of the lowest level written in its low byte, and `chosen` once
    // HLOG_LEVEL or set() has set it; 0 until then, which drops nothing.
    static constexpr int rank_mask = 0xff;
    static constexpr int chosen = 0x100;

    // The rank of the threshold `level` stands for: its own, or INFO's for a value outside the
    // enumeration.
    static constexpr int rank_floor(hlog_level level) noexcept {
        const unsigned rank = level_rank(level);
        return static_cast<int>(
            rank <= level_rank(hlog_level::HLOG_CRIT) ? rank : level_rank(hlog_level::HLOG_INFO));
    }

    // The level HLOG_LEVEL names: a name a line shows or an enumerator's short form, in any
    // case.
    static bool level_from_name(const char* text, hlog_level& floor) noexcept {
        static constexpr setting_word<hlog_level> words[] = {
            {"DEBUG", hlog_level::HLOG_DEBUG},   {"INFO", hlog_level::HLOG_INFO},
            {"WARNING", hlog_level::HLOG_WARN},  {"WARN", hlog_level::HLOG_WARN},
            {"ERROR", hlog_level::HLOG_ERR},     {"ERR", hlog_level::HLOG_ERR},
            {"CRITICAL", hlog_level::HLOG_CRIT}, {"CRIT", hlog_level::HLOG_CRIT},
        };
        return value_of_word(text, words, floor);
    }

    // Constant-initialised, so set() works even from another object's static constructor.
    static std::atomic<int> state;
};

inline std::atomic<int> threshold::state{0};

}  // namespace hlog_detail
