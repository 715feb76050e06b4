#pragma once

// The front door: HLOG(LEVEL, fmt, ...) and its rate-limited kin. Each is one statement that
// tests the threshold before it evaluates any argument, then writes as WRITE_LOG does, from the
// place of the call. LEVEL is DEBUG, INFO, WARN, ERR or CRIT. Included by hlog.hpp, after the
// logger the calls go to; include hlog.hpp.
//
// HLOG_ACTIVE_LEVEL, defined before hlog.hpp is included (best on the command line:
// -DHLOG_ACTIVE_LEVEL=WARN), removes the calls below that level from the program: they leave
// no code and evaluate nothing, and their formats are still checked against their arguments,
// as a kept call's are. Unset, every call is kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>

namespace hlog_detail {

// The count of one HLOG_EVERY_N call site, shared by every thread. Lock-free, and exact: of k
// calls, 1 + (k - 1) / n are taken.
class every_n {
public:
    // Whether this call is the site's first or an n-th after it; an n below 2 takes every call.
    template <class Count>
    bool take(Count n) noexcept {
        static_assert(std::is_integral<Count>::value, "HLOG_EVERY_N counts in whole calls");
        const std::uint64_t seen = count_.fetch_add(1, std::memory_order_relaxed);
        return n < 2 || seen % static_cast<std::uint64_t>(n) == 0;
    }

private:
    std::atomic<std::uint64_t> count_{0};
};

// When one HLOG_EVERY_T call site writes next, shared by every thread. Lock-free: of the calls
// that find the interval over, one takes it. The steady clock, so a change of the system's time
// neither floods the log nor silences it.
class every_t {
public:
    // Whether this call is the site's first, or the first after `interval` (a number of
    // seconds, or a std::chrono duration) has passed since the last one taken. A zero, negative
    // or NaN interval takes every call.
    template <class Interval>
    bool take(Interval interval) noexcept {
        const std::int64_t wait = nanoseconds(interval);
        // Without an interval there is nothing to share out: threads that met here at once
        // would lose their calls to the one that moved the time on.
        if (wait == 0) {
            return true;
        }
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t due = due_.load(std::memory_order_relaxed);
        return now >= due &&
               due_.compare_exchange_strong(due, now + wait, std::memory_order_relaxed);
    }

private:
    // At most about 95 years, so that the sum above cannot overflow.
    static constexpr double longest = 3e9;

    template <class Seconds>
    static std::int64_t nanoseconds(Seconds seconds) noexcept {
        static_assert(std::is_arithmetic<Seconds>::value,
                      "HLOG_EVERY_T takes a number of seconds or a std::chrono duration");
        const double value = static_cast<double>(seconds);
        return value > 0 ? static_cast<std::int64_t>((value < longest ? value : longest) * 1e9) : 0;
    }
    template <class Rep, class Period>
    static std::int64_t nanoseconds(std::chrono::duration<Rep, Period> interval) noexcept {
        return nanoseconds(std::chrono::duration<double>(interval).count());
    }

    std::atomic<std::int64_t> due_{INT64_MIN};
};

}  // namespace hlog_detail

// HLOG_KEPT_<LEVEL>_(live, removed) chooses the form HLOG_ACTIVE_LEVEL gives calls of LEVEL.
#define HLOG_RANK_DEBUG_ 1
#define HLOG_RANK_INFO_ 2
#define HLOG_RANK_WARN_ 3
#define HLOG_RANK_ERR_ 4
#define HLOG_RANK_CRIT_ 5
#define HLOG_RANK_OF_(name) HLOG_RANK_OF_NAME_(name)
#define HLOG_RANK_OF_NAME_(name) HLOG_RANK_##name##_
#if !defined(HLOG_ACTIVE_LEVEL)
#define HLOG_ACTIVE_RANK_ HLOG_RANK_DEBUG_
#elif HLOG_RANK_OF_(HLOG_ACTIVE_LEVEL) < HLOG_RANK_DEBUG_
#error "HLOG_ACTIVE_LEVEL must be DEBUG, INFO, WARN, ERR or CRIT (a name not defined as a macro)"
#define HLOG_ACTIVE_RANK_ HLOG_RANK_DEBUG_
#else
#define HLOG_ACTIVE_RANK_ HLOG_RANK_OF_(HLOG_ACTIVE_LEVEL)
#endif
#define HLOG_KEEP_(live, removed) live
#define HLOG_REMOVE_(live, removed) removed
#if HLOG_ACTIVE_RANK_ > HLOG_RANK_DEBUG_
#define HLOG_KEPT_DEBUG_ HLOG_REMOVE_
#else
#define HLOG_KEPT_DEBUG_ HLOG_KEEP_
#endif
#if HLOG_ACTIVE_RANK_ > HLOG_RANK_INFO_
#define HLOG_KEPT_INFO_ HLOG_REMOVE_
#else
#define HLOG_KEPT_INFO_ HLOG_KEEP_
#endif
#if HLOG_ACTIVE_RANK_ > HLOG_RANK_WARN_
#define HLOG_KEPT_WARN_ HLOG_REMOVE_
#else
#define HLOG_KEPT_WARN_ HLOG_KEEP_
#endif
#if HLOG_ACTIVE_RANK_ > HLOG_RANK_ERR_
#define HLOG_KEPT_ERR_ HLOG_REMOVE_
#else
#define HLOG_KEPT_ERR_ HLOG_KEEP_
#endif
#define HLOG_KEPT_CRIT_ HLOG_KEEP_

// Writes a line at LEVEL: fmt expanded printf-style with the arguments, which are evaluated only
// when the threshold lets the line through.
#define HLOG(LEVEL, ...) \
    HLOG_KEPT_##LEVEL##_(HLOG_CALL_, HLOG_REMOVED_)(hlog_level::HLOG_##LEVEL, __VA_ARGS__)

// As HLOG, for the first call of this call site and every n-th after it, in all threads
// together; the calls the threshold drops are not counted.
#define HLOG_EVERY_N(LEVEL, n, ...)                                                           \
    HLOG_KEPT_##LEVEL##_(HLOG_LIMITED_CALL_, HLOG_LIMITED_REMOVED_)(hlog_level::HLOG_##LEVEL, \
                                                                    every_n, n, __VA_ARGS__)

// As HLOG, for at most one call of this call site in each interval of `seconds` (a number, or
// a std::chrono duration), in all threads together: its first call, and then the first after
// the interval since the last line it wrote. The calls the threshold drops do not count.
#define HLOG_EVERY_T(LEVEL, seconds, ...)                                                     \
    HLOG_KEPT_##LEVEL##_(HLOG_LIMITED_CALL_, HLOG_LIMITED_REMOVED_)(hlog_level::HLOG_##LEVEL, \
                                                                    every_t, seconds, __VA_ARGS__)

#define HLOG_CALL_(level, ...)                                                          \
    do {                                                                                \
        if (!::hlog_detail::threshold::drops(level)) {                                  \
            static constexpr ::hlog_detail::source_site hlog_site_{__FILE__, __LINE__}; \
            ::hlog::getLogger()->write_from(hlog_site_, level, __VA_ARGS__);            \
        }                                                                               \
    } while (false)

#define HLOG_LIMITED_CALL_(level, limit, every, ...)                                        \
    do {                                                                                    \
        if (!::hlog_detail::threshold::drops(level)) {                                      \
            static ::hlog_detail::limit hlog_limit_;                                        \
            if (hlog_limit_.take(every)) {                                                  \
                static constexpr ::hlog_detail::source_site hlog_site_{__FILE__, __LINE__}; \
                ::hlog::getLogger()->write_from(hlog_site_, level, __VA_ARGS__);            \
            }                                                                               \
        }                                                                                   \
    } while (false)

// A removed call stays in the code as a branch never taken, so the compiler still checks its
// format against its arguments, and emits nothing for it.
#define HLOG_REMOVED_(level, ...)                               \
    do {                                                        \
        if (false) {                                            \
            ::hlog::getLogger()->WRITE_LOG(level, __VA_ARGS__); \
        }                                                       \
    } while (false)

#define HLOG_LIMITED_REMOVED_(level, limit, every, ...)         \
    do {                                                        \
        if (false) {                                            \
            static_cast<void>(every);                           \
            ::hlog::getLogger()->WRITE_LOG(level, __VA_ARGS__); \
        }                                                       \
    } while (false)
