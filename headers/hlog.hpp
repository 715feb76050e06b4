#pragma once

// hlog's version. HLOG_VERSION is one number for #if tests: 10000 * major + 100 * minor + patch,
// so 1.2.3 is 10203. CMake and Meson read these three lines: the version is set here alone.
#define HLOG_VERSION_MAJOR 1
#define HLOG_VERSION_MINOR 0
#define HLOG_VERSION_PATCH 0
#define HLOG_VERSION (HLOG_VERSION_MAJOR * 10000 + HLOG_VERSION_MINOR * 100 + HLOG_VERSION_PATCH)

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
#include <string>

// hlog is header-only: this header defines all of it, in every unit that includes it. A program
// may instead compile it once. Every unit then defines HLOG_COMPILED, and this header declares
// the parts below WRITE_LOG's filter (the line's making and putting, the first call, the crash
// flush) instead of defining them, and includes nothing of theirs; one unit also defines
// HLOG_IMPLEMENTATION before including it (hlog::hlog_compiled's), and defines them there.
// HLOG_DEFINES_PARTS says whether this unit defines them; HLOG_API marks their definitions,
// inline where every unit has them.
#if defined(HLOG_IMPLEMENTATION) && !defined(HLOG_COMPILED)
#define HLOG_COMPILED
#endif
#if !defined(HLOG_COMPILED)
#define HLOG_DEFINES_PARTS 1
#define HLOG_API inline
#elif defined(HLOG_IMPLEMENTATION)
#define HLOG_DEFINES_PARTS 1
#define HLOG_API
#else
#define HLOG_DEFINES_PARTS 0
#endif
#if !defined(HLOG_COMPILED)
#define HLOG_GUARDED_FRAME HLOG_ALWAYS_INLINE
#else
#define HLOG_GUARDED_FRAME HLOG_NOINLINE HLOG_UNWOUND_FRAME
#endif

// Below this header, each one includes only those below it, in this order: the levels and the
// threshold (hlog_level.hpp), where a line was written (hlog_source.hpp), the shape of the
// time (hlog_time_format.hpp) and the line format (hlog_line_format.hpp), which read their
// environment variables alike (hlog_environment.hpp); the call's mark on its thread
// (hlog_scope.hpp); the line (hlog_line.hpp), which begins with its prefix
// (hlog_line_prefix.hpp, with the time text of htime.hpp), carries the journal's mark
// (hlog_line_journal.hpp) and, for a JSON line, its message as JSON text (hlog_json.hpp); the
// formatter that expands the line's message (hlog_format.hpp); the stream writer the line is
// handed to (hlog_stream.hpp); and the platform layer (hlog_platform.hpp and
// hlog_platform_*.hpp), one concern a header, the only headers with an #if on the platform. The
// front door, HLOG and its kin (hlog_macros.hpp), comes after the logger, at the end. Compiled
// once, a unit without HLOG_IMPLEMENTATION includes the line and what lies below it only as far
// as WRITE_LOG's own steps need.
#include "hlog_level.hpp"
#include "hlog_line_format.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_link.hpp"
#include "hlog_platform_lock.hpp"
#include "hlog_platform_wait.hpp"
#include "hlog_scope.hpp"
#include "hlog_source.hpp"
#include "hlog_time_format.hpp"
#include "htime.hpp"
#if HLOG_DEFINES_PARTS
#include <ctime>

#include "hlog_line.hpp"
#include "hlog_line_prefix.hpp"
#include "hlog_platform_process.hpp"
#include "hlog_stream.hpp"
#endif

// One logger per process. getLogger() is safe to call from any thread, at any time after
// static initialisation; the instance lives until the process ends or destroy() frees it.
// Each WRITE_LOG call puts one whole line on standard output:
//   [YYYY-MM-DD hh:mm:ss]:[LEVEL     ]--[message]
// or, once asked for (HLOG_FORMAT=json, set_line_format), one JSON object.
class hlog {
public:
    hlog(const hlog&) = delete;
    hlog& operator=(const hlog&) = delete;

    // The name a log line shows for `level`; "UNKNOWN" for a value outside the enumeration.
    static constexpr const char* level_name(hlog_level level) noexcept {
        return hlog_detail::level_name(level);
    }

    // The one logger, created by the first call. Never null; throws std::bad_alloc if the
    // instance cannot be allocated, and a later call tries again.
    static hlog* getLogger() {
        hlog* logger = global_hloger.load(std::memory_order_acquire);
        return logger != nullptr ? logger : create();
    }

    // Frees the logger; the next getLogger() creates a fresh one. It must not race with
    // logging: a thread still holding the old pointer would be left with a freed object.
    static void destroy();

    // Lines below `level` are dropped from the next line on, in every thread; HLOG_DEBUG writes
    // every level. It overrides HLOG_LEVEL, also when called before the logger exists. A value
    // outside the enumeration means the default, HLOG_INFO, as a misspelt HLOG_LEVEL does: a
    // mistake never silences the log. Lock-free, so any thread may call it at any time.
    static void set_threshold(hlog_level level) noexcept { hlog_detail::threshold::set(level); }

    // The lowest level written: HLOG_INFO, every level but DEBUG, until HLOG_LEVEL (read when
    // the first logger is created) or set_threshold() says otherwise.
    static hlog_level threshold() noexcept { return hlog_detail::threshold::get(); }

    // Lines from the next on show their time in `shape` (see hlog_time), in every thread. It
    // overrides HLOG_TIME, also when called before the logger exists; a value outside the
    // enumeration means whole seconds. Lock-free, so any thread may call it at any time; a
    // line in progress keeps the shape it began with, and is written whole in it.
    static void set_time_format(hlog_time shape) noexcept { hlog_detail::time_format::set(shape); }

    // The shape of the time: HLOG_TIME_SECONDS until HLOG_TIME (read when the first logger is
    // created) or set_time_format() says otherwise.
    static hlog_time time_format() noexcept { return hlog_detail::time_format::get(); }

    // Whether the control characters an argument brings (through %s, %c and the like) are
    // written as visible escapes: \n, \r, and \xHH for the rest of C0 but tab, for DEL and
    // for the UTF-8 C1 controls. On unless turned off, for a program that logs trusted
    // multi-line text on purpose; the format's own text is never changed. Lock-free, so any
    // thread may call them at any time; a line in progress keeps the setting it began with.
    static void set_escape_controls(bool on) noexcept;
    static bool escape_controls() noexcept;

    // The line written from the next line on, in every thread: hlog's text line, or with
    // HLOG_LINE_JSON one JSON object a line, {"time":"...","level":"...","msg":"..."}, the
    // time in RFC 3339 (to the millisecond with the local offset; to the microsecond under
    // HLOG_TIME_US; in UTC under HLOG_TIME_RFC3339_UTC) and the message its exact text, which
    // the escape switch has no say in. It overrides HLOG_FORMAT, also when called before the
    // logger exists; a value outside the enumeration means text. Lock-free, so any thread may
    // call them at any time; a line in progress keeps the format it began with.
    static void set_line_format(hlog_line_format format) noexcept {
        hlog_detail::line_format::set(format);
    }

    // HLOG_LINE_TEXT until HLOG_FORMAT (read when the first logger is created) or
    // set_line_format() says otherwise.
    static hlog_line_format line_format() noexcept { return hlog_detail::line_format::get(); }

    // Whether the lines written through HLOG show the base name of the caller's file and the
    // line of the call: [time]:[LEVEL     ]:[main.cpp:42]--[message], or in a JSON line
    // "file":"main.cpp","line":42 after "level". Off unless turned on; it overrides HLOG_SOURCE
    // (read when the first logger is created), also when called before the logger exists.
    // Lock-free, so any thread may call them at any time.
    static void set_source_location(bool on) noexcept { hlog_detail::source_setting::set(on); }
    static bool source_location() noexcept { return hlog_detail::source_setting::on(); }

    // From this call on, the lines in standard output's buffer reach the operating system when
    // the process dies of SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (abort(), std::terminate) or
    // SIGTERM, or leaves through std::quick_exit; then the program's own earlier handler runs,
    // or the default action ends the process as it would have. Where no handler can write the
    // buffer out safely (macOS, the BSDs), every line is flushed as written instead. Call it
    // first thing in main, after installing any handlers of the program's own for these
    // signals. Once a process: a later call, from any thread, changes nothing. Without it no
    // disposition is touched.
    static void flush_on_crash() noexcept;

    // Writes one line: the local time, the name of `level` and `fmt` expanded printf-style.
    // Allocates nothing, lines from different threads never interleave, and errno is left as
    // it was (a %m in `fmt` shows the caller's).
    HLOG_PRINTF_FORMAT(3, 4)
    void WRITE_LOG(hlog_level level, HLOG_FORMAT_STRING const char* fmt, ...) {
        // Filter: a dropped line touches neither the clock nor the stream.
        if (hlog_detail::threshold::drops(level)) {
            return;
        }
        std::va_list ap;
        va_start(ap, fmt);
        write_guarded(level, nullptr, fmt, &ap);
        va_end(ap);
    }

    // What HLOG calls: the line WRITE_LOG writes, from the call at `site`, which it shows when
    // set_source_location() or HLOG_SOURCE says so. Call HLOG instead, which tests the
    // threshold before it evaluates the arguments, and makes the site.
    HLOG_PRINTF_FORMAT(4, 5)
    void write_from(const hlog_detail::source_site& site, hlog_level level,
                    HLOG_FORMAT_STRING const char* fmt, ...) {
        if (hlog_detail::threshold::drops(level)) {
            return;
        }
        std::va_list ap;
        va_start(ap, fmt);
        write_guarded(level, hlog_detail::source_setting::on() ? &site : nullptr, fmt, &ap);
        va_end(ap);
    }

private:
    hlog() = default;

    // The call's guard around its line: header-only, inline in its caller, whose frame it is;
    // compiled once, out of line, the frame below WRITE_LOG's (see the definition).
    HLOG_PRINTF_FORMAT(3, 0)
    static HLOG_GUARDED_FRAME void write_guarded(hlog_level level,
                                                 const hlog_detail::source_site* site,
                                                 const char* fmt, std::va_list* ap);

    // Prefix, line and put, below the filter. `site` is the call's place, for a line that
    // shows it, else null. errno is put back by hand, not by a destructor: no frame under
    // WRITE_LOG has anything for an unwind to run (see on_unwind).
    HLOG_PRINTF_FORMAT(3, 0)
    // `held` is the call's stdout_writer::call, which a unit compiled once without
    // HLOG_IMPLEMENTATION does not see.
    static void write_line(hlog_level level, const hlog_detail::source_site* site, const char* fmt,
                           std::va_list* ap, bool nested, void* held);

    // The call left without returning: what its put held is let go of, and the thread is no
    // longer inside WRITE_LOG, for the lines it may write after a longjmp.
    static void left_early(void* held);

    // The first call's path, kept out of every call site.
    static hlog* create();

    // Registers what a child of fork() needs, once a process; see the definition.
    static bool handle_forks() noexcept;

    // Puts errno back as the caller had it on every way out. errno's place is asked for once a
    // thread: that is a call into the C library, which a line would otherwise make every time.
    struct errno_keeper {
        int& place = errno_of_this_thread();
        const int value = place;
        errno_keeper() = default;
        errno_keeper(const errno_keeper&) = delete;
        errno_keeper& operator=(const errno_keeper&) = delete;
        ~errno_keeper() { place = value; }

        static int& errno_of_this_thread() noexcept {
            thread_local int* place = nullptr;
            if (place == nullptr) {
                place = &errno;
            }
            return *place;
        }
    };

    static std::atomic<hlog*> global_hloger;
    static hlog_detail::plain_lock mtx;
    static Htime htimer;
    static const bool forks_handled;
};

// Inline, so every translation unit that includes this header shares the one logger.
inline std::atomic<hlog*> hlog::global_hloger{nullptr};

#if HLOG_DEFINES_PARTS
HLOG_API hlog_detail::plain_lock hlog::mtx;
HLOG_API Htime hlog::htimer;
HLOG_API const bool hlog::forks_handled = hlog::handle_forks();

HLOG_API void hlog::destroy() {
    const hlog_detail::lock_hold hold(mtx);
    delete global_hloger.exchange(nullptr, std::memory_order_acq_rel);
}

HLOG_API void hlog::set_escape_controls(bool on) noexcept {
    hlog_detail::escaping::set(on);
}

HLOG_API bool hlog::escape_controls() noexcept {
    return hlog_detail::escaping::on();
}

HLOG_API void hlog::flush_on_crash() noexcept {
    hlog_detail::stdout_writer::flush_on_crash();
}

// Header-only, write_guarded is inline in WRITE_LOG, and what the line's put holds lives in
// WRITE_LOG's frame, beside the cleanup record, so that no cleanup the compiler adds below can
// have reused it by the time it runs. Compiled once, the same holds one frame down: the frame
// of write_guarded, which, as every frame below WRITE_LOG, has nothing for an unwind to run.
HLOG_API HLOG_GUARDED_FRAME void hlog::write_guarded(hlog_level level,
                                                     const hlog_detail::source_site* site,
                                                     const char* fmt, std::va_list* ap) {
    // A call from a signal handler that interrupted this thread's own call, wherever it was,
    // is told apart, so that it waits for nothing this thread holds.
    const bool nested = hlog_detail::write_scope::enter();
    // An asynchronous cancel of the caller is held off while the line is made and put, and
    // acts as the call ends.
    const int cancel_type = hlog_detail::hold_off_async_cancel();
    // What the line's put holds, let go of should the thread leave the call without
    // returning: a pthread_exit or a longjmp from a signal handler, at any instruction.
    hlog_detail::stdout_writer::call held;
    hlog_detail::on_unwind(&left_early, &held,
                           [&] { write_line(level, site, fmt, ap, nested, &held); });
    hlog_detail::write_scope::leave();
    hlog_detail::restore_cancel_type(cancel_type);
}

// Prefix, line and put, below the filter. `site` is the call's place, for a line that shows
// it, else null. errno is put back by hand, not by a destructor: no frame under WRITE_LOG has
// anything for an unwind to run (see on_unwind). Out of line also where every unit defines it,
// so that a call site is the filter and a call.
HLOG_API HLOG_NOINLINE HLOG_UNWOUND_FRAME void hlog::write_line(
    hlog_level level, const hlog_detail::source_site* site, const char* fmt, std::va_list* ap,
    bool nested, void* held) {
    int& caller_errno = errno_keeper::errno_of_this_thread();
    const int kept = caller_errno;
    // Prefix: the clock read once, as the line's style (its format and time shape) asks, and
    // this second's prefix in that style from the thread's cache; a nested call may make its
    // own in `room`, which is left unset until then, so that no other call pays.
    const hlog_detail::line_style style = hlog_detail::line_style::in_force();
    const hlog_detail::clock_reading now = hlog_detail::read_clock(style);
    hlog_detail::line_prefix room;
    const hlog_detail::line_prefix& prefix =
        hlog_detail::prefix_cache::at(level, now.second, style, htimer, nested, room);
    // Line and put: the stream writer chooses how the line goes in, and flushes it as its
    // level and the flush budget say.
    const hlog_detail::line line(prefix, site, now, kept, fmt, ap);
    hlog_detail::stdout_writer::put(line, hlog_detail::is_urgent(level), now.second, nested,
                                    *static_cast<hlog_detail::stdout_writer::call*>(held));
    caller_errno = kept;
}

HLOG_API void hlog::left_early(void* held) {
    hlog_detail::stdout_writer::let_go(*static_cast<hlog_detail::stdout_writer::call*>(held));
    hlog_detail::write_scope::leave();
}

HLOG_API HLOG_NOINLINE hlog* hlog::create() {
    const errno_keeper kept;
    const hlog_detail::lock_hold hold(mtx);
    hlog* logger = global_hloger.load(std::memory_order_relaxed);
    if (logger == nullptr) {
        logger = new hlog();
        // A first reading of the zone, so that a line a signal handler writes before any other
        // has its offset from UTC.
        char time_text[Htime::text_capacity];
        long long offset = 0;
        (void)htimer.read_for_line(std::time(nullptr), time_text, offset);
        // Read under the creation lock, once a process; a setenv racing with it is the
        // caller's race, as it would be with any other getenv.
        hlog_detail::threshold::from_environment();
        hlog_detail::source_setting::from_environment();
        hlog_detail::time_format::from_environment();
        hlog_detail::line_format::from_environment();
        global_hloger.store(logger, std::memory_order_release);
    }
    return logger;
}

// A child of fork() goes on logging as printf would: no thread of the parent's left the
// creation lock or the zone lock held in it, and the lines the parent's other threads were
// waiting to write stay theirs. Registered during static initialisation, once a process, so
// that even a fork racing with the first getLogger() is covered.
HLOG_API bool hlog::handle_forks() noexcept {
    return hlog_detail::at_fork(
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
        });
}
#endif

// What the linker checks: every unit of the program builds hlog one way.
#if !defined(HLOG_COMPILED)
HLOG_LINK_MARK_HEADER_ONLY
#elif defined(HLOG_IMPLEMENTATION)
HLOG_LINK_MARK_IMPLEMENTATION
#else
HLOG_LINK_MARK_COMPILED
#endif

namespace {

// The name a log line shows for `level`, as a string of its own.
inline std::string hlog_level_to_string(const hlog_level& level) {
    return hlog::level_name(level);
}

}  // namespace

#include "hlog_macros.hpp"

#endif  // C++17
