#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "htime.hpp"

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define HLOG_HAS_SINGLE_THREADED 1
#endif
#endif
#ifndef HLOG_HAS_SINGLE_THREADED
#define HLOG_HAS_SINGLE_THREADED 0
#endif

#if defined(__SANITIZE_THREAD__)
#define HLOG_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HLOG_THREAD_SANITIZER 1
#endif
#endif
#ifndef HLOG_THREAD_SANITIZER
#define HLOG_THREAD_SANITIZER 0
#endif

// Lets the compiler check WRITE_LOG's format against its arguments at every call.
#if defined(__GNUC__) || defined(__clang__)
#define HLOG_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define HLOG_PRINTF_FORMAT(format_index, first_arg)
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
        if (logger != nullptr) {
            return logger;
        }
        std::lock_guard<std::mutex> lock(mtx);
        logger = global_hloger.load(std::memory_order_relaxed);
        if (logger == nullptr) {
            logger = new hlog();
            global_hloger.store(logger, std::memory_order_release);
        }
        return logger;
    }

    // Frees the logger; the next getLogger() creates a fresh one. It must not race with
    // logging: a thread still holding the old pointer would be left with a freed object.
    static void destroy() {
        std::lock_guard<std::mutex> lock(mtx);
        delete global_hloger.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Writes one line: the local time, the name of `level` and `fmt` expanded printf-style.
    // Allocates nothing, and lines from different threads never interleave.
    HLOG_PRINTF_FORMAT(3, 4) void WRITE_LOG(hlog_level level, const char* fmt, ...) {
        const line_prefix& prefix = prefix_now(level);
        std::va_list ap;
        va_start(ap, fmt);
        // With the stream free, the line is formatted straight into its buffer, for the cost of
        // one printf. With another thread writing, it is formatted on the stack first, so that
        // the stream is held only while a finished line is copied in. With no other thread
        // at all, the stream's lock is left to vfprintf, which then skips it.
        if (single_threaded()) {
            write_pieces(prefix, fmt, ap);
        } else if (ftrylockfile(stdout) == 0) {
            write_pieces(prefix, fmt, ap);
            funlockfile(stdout);
        } else {
            write_contended(prefix, fmt, ap);
        }
        va_end(ap);
    }

private:
    hlog() = default;

    // The four levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int prefix_count = 5;
    // "[" + time text + "]:[" + level name filled to ten + "]--[", with room for any year.
    static constexpr std::size_t prefix_capacity = 64;

    struct line_prefix {
        std::size_t size;
        char text[prefix_capacity];
    };

    struct prefix_cache {
        bool valid;
        std::time_t second;
        line_prefix by_level[prefix_count];
    };

    // The line prefix for `level` at the present second. Each thread keeps its own set,
    // rebuilt when the second changes, so the clock is converted to local time and formatted
    // once a second instead of once a line, and no thread waits on another for it.
    static const line_prefix& prefix_now(hlog_level level) {
        thread_local prefix_cache cache{};
        const std::time_t now = std::time(nullptr);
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
            prefix.size = std::min<std::size_t>(written < 0 ? 0 : static_cast<std::size_t>(written),
                                                prefix_capacity - 1);
        }
        cache.second = now;
        cache.valid = true;
    }

    // The longest line that is formatted on the stack while another thread writes.
    static constexpr std::size_t line_capacity = 1024;

    // True while the process has one thread, so nothing can write to stdout alongside.
    static bool single_threaded() noexcept {
#if HLOG_HAS_SINGLE_THREADED
        return __libc_single_threaded != 0;
#else
        return false;
#endif
    }

    HLOG_PRINTF_FORMAT(2, 0)
    static void write_contended(const line_prefix& prefix, const char* fmt, std::va_list ap) {
        char line[line_capacity];
        std::memcpy(line, prefix.text, prefix.size);
        const std::size_t room = line_capacity - prefix.size - 2;
        std::va_list again;
        va_copy(again, ap);
        const int size = std::vsnprintf(line + prefix.size, room + 1, fmt, ap);
        if (size >= 0 && static_cast<std::size_t>(size) <= room) {
            std::size_t end = prefix.size + static_cast<std::size_t>(size);
            line[end++] = ']';
            line[end++] = '\n';
            lock_stdout();
            fwrite_unlocked(line, 1, end, stdout);
        } else {
            // Too long for the stack (or not expandable): format it straight into the stream.
            lock_stdout();
            write_pieces(prefix, fmt, again);
        }
        funlockfile(stdout);
        va_end(again);
    }

    // Prefix, message and line end as three writes, straight into the stream's buffer; the
    // caller holds stdout, or is the only thread there is. A failed write is no error to a
    // logger: the line is lost and the caller goes on. A message whose expansion fails part
    // way (a wide string with no multibyte form, say) still gets its line end.
    HLOG_PRINTF_FORMAT(2, 0)
    static void write_pieces(const line_prefix& prefix, const char* fmt, std::va_list ap) {
        fwrite_unlocked(prefix.text, 1, prefix.size, stdout);
        (void)std::vfprintf(stdout, fmt, ap);
#if HLOG_THREAD_SANITIZER
        // ThreadSanitizer cannot see the stream's lock and would take the inline stores below
        // for a race; the stores inside the C library it does not look at.
        fputs_unlocked("]\n", stdout);
#else
        // Two inline byte stores into the buffer, where fputs would cost a call and a strlen.
        putc_unlocked(']', stdout);   // NOLINT(concurrency-mt-unsafe): stdout is held
        putc_unlocked('\n', stdout);  // NOLINT(concurrency-mt-unsafe): stdout is held
#endif
    }

    // Takes stdout's lock, trying it for a while before sleeping on it: a holder of the
    // contended stream only copies one finished line in, and once a waiter sleeps, every
    // later unlock pays for a wake-up. Bounded, so a waiter on a stream stuck on a full pipe
    // soon sleeps instead of spinning.
    static void lock_stdout() {
        for (int attempt = 0; attempt < 128; ++attempt) {
            if (ftrylockfile(stdout) == 0) {
                return;
            }
            if (attempt < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }
        flockfile(stdout);
    }

    static std::atomic<hlog*> global_hloger;
    static std::mutex mtx;
    static Htime htimer;
};

// Inline, so every translation unit that includes this header shares the one logger.
inline std::atomic<hlog*> hlog::global_hloger{nullptr};
inline std::mutex hlog::mtx;
inline Htime hlog::htimer;

namespace {

// The name a log line shows for `level`, as a string of its own.
inline std::string hlog_level_to_string(const hlog_level& level) {
    return hlog::level_name(level);
}

}  // namespace
