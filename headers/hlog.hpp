#pragma once

// hlog needs C++17 (inline variables, among others). Anything older, or a C compiler, gets this
// one line instead of a page of errors from deeper in. MSVC reports __cplusplus as 199711L
// unless /Zc:__cplusplus is given, so its own _MSVC_LANG counts too.
#if !defined(__cplusplus) || \
    (__cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#error "hlog needs C++17 or later: compile with -std=c++17 (or /std:c++17)"
#else

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "hlog_stream.hpp"
#include "htime.hpp"

// Lets the compiler check WRITE_LOG's format against its arguments at every call. MinGW's
// stdio names the dialect its vsnprintf speaks (GNU's, with %zu and %lld, under libstdc++),
// where plain "printf" would mean the old msvcrt.dll's. MSVC checks the format under /analyze.
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
#define HLOG_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_arg)))
#define HLOG_NOINLINE __attribute__((noinline))
#elif defined(__GNUC__) || defined(__clang__)
#define HLOG_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#define HLOG_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define HLOG_PRINTF_FORMAT(format_index, first_arg)
#define HLOG_NOINLINE __declspec(noinline)
#else
#define HLOG_PRINTF_FORMAT(format_index, first_arg)
#define HLOG_NOINLINE
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <sal.h>
#define HLOG_FORMAT_STRING _Printf_format_string_
#else
#define HLOG_FORMAT_STRING
#endif

enum class hlog_level : int { HLOG_INFO = 0, HLOG_WARN = 1, HLOG_ERR = 2, HLOG_CRIT = 3 };

// One logger per process. getLogger() is safe to call from any thread, at any time after
// static initialisation; the instance lives until the process ends or destroy() frees it.
// Each WRITE_LOG call puts one whole line on standard output:
//   [YYYY-MM-DD hh:mm:ss]:[LEVEL     ]--[message]
class hlog {
public:
    hlog(const hlog&) = delete;
    hlog& operator=(const hlog&) = delete;

    // The name a log line shows for `level`; "UNKNOWN" for a value outside the enumeration.
    static constexpr const char* level_name(hlog_level level) noexcept {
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

    // The one logger, created by the first call. Never null; throws std::bad_alloc if the
    // instance cannot be allocated, and a later call tries again.
    static hlog* getLogger() {
        hlog* logger = global_hloger.load(std::memory_order_acquire);
        return logger != nullptr ? logger : create();
    }

    // Frees the logger; the next getLogger() creates a fresh one. It must not race with
    // logging: a thread still holding the old pointer would be left with a freed object.
    static void destroy() {
        std::lock_guard<std::mutex> lock(mtx);
        delete global_hloger.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Lines below `level` are dropped from the next line on, in every thread. It overrides
    // HLOG_LEVEL, also when called before the logger exists. A value outside the enumeration
    // means every level, as a misspelt HLOG_LEVEL does: a mistake never silences the log.
    // Lock-free, so any thread may call it at any time.
    static void set_threshold(hlog_level level) noexcept {
        threshold_state.store(threshold_floor(level) | threshold_chosen, std::memory_order_relaxed);
    }

    // The lowest level written: HLOG_INFO, every level, until HLOG_LEVEL (read when the first
    // logger is created) or set_threshold() says otherwise.
    static hlog_level threshold() noexcept {
        return static_cast<hlog_level>(threshold_state.load(std::memory_order_relaxed) &
                                       threshold_level_mask);
    }

    // Writes one line: the local time, the name of `level` and `fmt` expanded printf-style.
    // Allocates nothing, lines from different threads never interleave, and errno is left as
    // it was (a %m in `fmt` shows the caller's).
    HLOG_PRINTF_FORMAT(3, 4)
    void WRITE_LOG(hlog_level level, HLOG_FORMAT_STRING const char* fmt, ...) {
        // Filter: a dropped line touches neither the clock nor the stream.
        if (below_threshold(level)) {
            return;
        }
        const errno_keeper kept;
        // Prefix: this second's, from the thread's cache.
        const std::time_t now = std::time(nullptr);
        const line_prefix& prefix = prefix_now(level, now);
        const bool urgent = is_urgent(level);
        // Write and deliver: straight into a free stream, or finished on the stack first and
        // then put in one piece; flushed as its level and the flush budget say.
        std::va_list ap;
        va_start(ap, fmt);
        hlog_detail::stdout_writer::put_line(
            [&] { write_straight(prefix, kept.value, fmt, ap); },
            [&] { finish_and_put(prefix, kept.value, urgent, now, fmt, ap); }, urgent, now);
        va_end(ap);
    }

private:
    hlog() = default;

    // The first call's path, kept out of every call site.
    static HLOG_NOINLINE hlog* create() {
        const errno_keeper kept;
        std::lock_guard<std::mutex> lock(mtx);
        hlog* logger = global_hloger.load(std::memory_order_relaxed);
        if (logger == nullptr) {
            logger = new hlog();
            threshold_from_environment();
            global_hloger.store(logger, std::memory_order_release);
        }
        return logger;
    }

    // A child of fork() goes on logging as printf would: no thread of the parent's left the
    // creation lock or the zone lock held in it, and the lines the parent's other threads were
    // waiting to write stay theirs. Registered during static initialisation, once a process,
    // so that even a fork racing with the first getLogger() is covered.
    static bool handle_forks() noexcept {
#if !defined(_WIN32)
        return pthread_atfork(
                   [] {
                       mtx.lock();
                       Htime::lock_zone();
                   },
                   [] {
                       Htime::unlock_zone();
                       mtx.unlock();
                   },
                   [] {
                       Htime::unlock_zone();
                       mtx.unlock();
                       hlog_detail::stdout_writer::forget_published();
                   }) == 0;
#else
        return true;
#endif
    }

    // Puts errno back as the caller had it on every way out.
    struct errno_keeper {
        const int value = errno;
        errno_keeper() = default;
        errno_keeper(const errno_keeper&) = delete;
        errno_keeper& operator=(const errno_keeper&) = delete;
        ~errno_keeper() { errno = value; }
    };

    // Errors, and values outside the enumeration (a caller's bug), are what a user needs after
    // a crash: they leave for the operating system before WRITE_LOG returns.
    static constexpr bool is_urgent(hlog_level level) noexcept {
        return level != hlog_level::HLOG_INFO && level != hlog_level::HLOG_WARN;
    }

    // threshold_state holds the lowest level written in its low byte, and threshold_chosen once
    // HLOG_LEVEL or set_threshold() has set it; 0 until then, which writes every level.
    static constexpr int threshold_level_mask = 0xff;
    static constexpr int threshold_chosen = 0x100;

    // True for a line the threshold drops, decided before the clock, the format or the stream
    // is touched. A value outside the enumeration, negative ones included, compares as an
    // unsigned number above every threshold, so it is never dropped.
    static bool below_threshold(hlog_level level) noexcept {
        return static_cast<unsigned>(level) <
               static_cast<unsigned>(threshold_state.load(std::memory_order_relaxed) &
                                     threshold_level_mask);
    }

    // The threshold `level` stands for: itself, or every level for a value outside the
    // enumeration.
    static constexpr int threshold_floor(hlog_level level) noexcept {
        const int value = static_cast<int>(level);
        return value >= static_cast<int>(hlog_level::HLOG_INFO) &&
                       value <= static_cast<int>(hlog_level::HLOG_CRIT)
                   ? value
                   : static_cast<int>(hlog_level::HLOG_INFO);
    }

    // Takes the threshold from HLOG_LEVEL, once a process, unless set_threshold() has chosen
    // one already; it wins even when it runs while this does.
    static void threshold_from_environment() noexcept {
        if ((threshold_state.load(std::memory_order_relaxed) & threshold_chosen) != 0) {
            return;
        }
        // Read under the creation lock; a setenv racing with it is the caller's race, as it
        // would be with any other getenv.
        const char* value = std::getenv("HLOG_LEVEL");  // NOLINT(concurrency-mt-unsafe)
        int floor = static_cast<int>(hlog_level::HLOG_INFO);
        if (value != nullptr && value[0] != '\0' && !level_from_name(value, floor)) {
            report_refused_level(value);
        }
        int unchosen = 0;
        threshold_state.compare_exchange_strong(unchosen, floor | threshold_chosen,
                                                std::memory_order_relaxed);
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

    // ASCII letters only, so no locale (a Turkish dotless i, say) changes what matches.
    static bool equals_ignoring_case(const char* text, const char* upper) noexcept {
        for (; *upper != '\0'; ++text, ++upper) {
            const char c =
                (*text >= 'a' && *text <= 'z') ? static_cast<char>(*text - 'a' + 'A') : *text;
            if (c != *upper) {
                return false;
            }
        }
        return *text == '\0';
    }

    // One line on standard error, so a misspelt HLOG_LEVEL is seen rather than silently
    // obeyed. The value is cut short and its control characters escaped, so that it cannot
    // break the line; the whole line goes out as one write.
    static void report_refused_level(const char* value) noexcept {
        static const char head[] = "hlog: HLOG_LEVEL=\"";
        static const char tail[] =
            "\" is not a level, so every level is written; accepted, in any case: "
            "INFO, WARNING or WARN, ERROR or ERR, CRITICAL or CRIT\n";
        constexpr std::size_t shown = 64;
        char line[sizeof head + shown * 4 + 3 + sizeof tail];
        std::size_t size = 0;
        std::memcpy(line, head, sizeof head - 1);
        size += sizeof head - 1;
        std::size_t index = 0;
        for (; index < shown && value[index] != '\0'; ++index) {
            const unsigned char c = static_cast<unsigned char>(value[index]);
            if (c < 0x20 || c == 0x7f) {
                static const char hex[] = "0123456789ABCDEF";
                line[size++] = '\\';
                line[size++] = 'x';
                line[size++] = hex[c >> 4];
                line[size++] = hex[c & 0xf];
            } else {
                line[size++] = static_cast<char>(c);
            }
        }
        if (value[index] != '\0') {
            for (int dot = 0; dot < 3; ++dot) {
                line[size++] = '.';
            }
        }
        std::memcpy(line + size, tail, sizeof tail - 1);
        size += sizeof tail - 1;
        (void)std::fwrite(line, 1, size, stderr);
    }

    // The four levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int prefix_count = 5;
    // "[" + time text + "]:[" + level name filled to ten + "]--[", with room for any year.
    static constexpr std::size_t prefix_capacity = 64;
    // The longest line finished on the stack and written in one piece: as much as a pipe takes
    // in one write without mixing it with another process's.
    static constexpr std::size_t line_capacity = 4096;

    struct line_prefix {
        std::size_t size;
        char text[prefix_capacity];
    };

    struct prefix_cache {
        bool valid;
        std::time_t second;
        line_prefix by_level[prefix_count];
    };

    // The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when
    // the second changes, so the clock is converted to local time and formatted once a second
    // instead of once a line, and no thread waits on another for it.
    static const line_prefix& prefix_now(hlog_level level, std::time_t now) {
        thread_local prefix_cache cache{};
        if (!cache.valid || cache.second != now) {
            rebuild(cache, now);
        }
        const int index = static_cast<int>(level);
        return cache.by_level[(index >= 0 && index < prefix_count - 1) ? index : prefix_count - 1];
    }

    static void rebuild(prefix_cache& cache, std::time_t now) {
        char time_text[Htime::text_capacity];
        const std::size_t time_size = htimer.read_into(now, time_text);
        for (int index = 0; index < prefix_count; ++index) {
            line_prefix& prefix = cache.by_level[index];
            const int written = std::snprintf(prefix.text, prefix_capacity, "[%.*s]:[%-10s]--[",
                                              static_cast<int>(time_size), time_text,
                                              level_name(static_cast<hlog_level>(index)));
            const std::size_t size = written < 0 ? 0 : static_cast<std::size_t>(written);
            prefix.size = size < prefix_capacity ? size : prefix_capacity - 1;
        }
        cache.second = now;
        cache.valid = true;
    }

    // Finishes the whole line in `line`: prefix, message, "]" and newline. False when the
    // message does not fit, and the line must be written straight into the stream instead.
    // A message whose expansion fails part way (a wide string with no multibyte form, say)
    // keeps what came out before the failure and still gets its line end.
    HLOG_PRINTF_FORMAT(5, 0)
    static bool compose(char (&line)[line_capacity], std::size_t& size, const line_prefix& prefix,
                        int caller_errno, const char* fmt, std::va_list ap) {
        std::memcpy(line, prefix.text, prefix.size);
        const std::size_t room = line_capacity - prefix.size - 2;
        line[prefix.size] = '\0';
        errno = caller_errno;
        const int written = std::vsnprintf(line + prefix.size, room + 1, fmt, ap);
        std::size_t message = 0;
        if (written < 0) {
            const void* end = std::memchr(line + prefix.size, '\0', room);
            message =
                end != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(end) - (line + prefix.size))
                    : room;
        } else if (static_cast<std::size_t>(written) <= room) {
            message = static_cast<std::size_t>(written);
        } else {
            return false;
        }
        size = prefix.size + message;
        line[size++] = ']';
        line[size++] = '\n';
        return true;
    }

    // The line finished on the stack and put in one piece, or, too long for the stack, written
    // straight into the stream while this thread holds it.
    HLOG_PRINTF_FORMAT(5, 0)
    static void finish_and_put(const line_prefix& prefix, int caller_errno, bool urgent,
                               std::time_t now, const char* fmt, std::va_list ap) {
        std::va_list again;
        va_copy(again, ap);
        char line[line_capacity];
        std::size_t size = 0;
        if (compose(line, size, prefix, caller_errno, fmt, ap)) {
            hlog_detail::stdout_writer::put(line, size, urgent, now);
        } else {
            hlog_detail::stdout_writer::put_holding(
                [&] { write_straight(prefix, caller_errno, fmt, again); }, urgent, now);
        }
        va_end(again);
    }

    // Prefix, message and line end straight into the stream, which this thread holds (or is
    // the only thread there is): a line too long for the stack, or one for a free stream.
    HLOG_PRINTF_FORMAT(3, 0)
    static void write_straight(const line_prefix& prefix, int caller_errno, const char* fmt,
                               std::va_list ap) {
        hlog_detail::write_unlocked(prefix.text, prefix.size, stdout);
        errno = caller_errno;
        auto* const print = hlog_detail::unseen(&std::vfprintf);
        (void)print(stdout, fmt, ap);
        hlog_detail::end_line(stdout);
    }

    static std::atomic<hlog*> global_hloger;
    static std::mutex mtx;
    static Htime htimer;
    static const bool forks_handled;
    static std::atomic<int> threshold_state;
};

// Inline, so every translation unit that includes this header shares the one logger.
inline std::atomic<hlog*> hlog::global_hloger{nullptr};
inline std::mutex hlog::mtx;
inline Htime hlog::htimer;
inline const bool hlog::forks_handled = hlog::handle_forks();
// Constant-initialised, so set_threshold() works even from another object's static constructor.
inline std::atomic<int> hlog::threshold_state{0};

namespace {

// The name a log line shows for `level`, as a string of its own.
inline std::string hlog_level_to_string(const hlog_level& level) {
    return hlog::level_name(level);
}

}  // namespace

#endif  // C++17
