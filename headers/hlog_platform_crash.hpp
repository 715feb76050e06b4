#pragma once

// What hlog::flush_on_crash() installs: the lines still in standard output's buffer reach the
// operating system when the process dies of a crash signal or SIGTERM, or leaves through
// std::quick_exit, where the platform lets a handler write them out safely. Until install()
// runs nothing here does, and no signal's disposition is touched. Internal to hlog; include
// hlog.hpp.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "hlog_platform.hpp"
#include "hlog_platform_stream.hpp"
#include "hlog_platform_wait.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// A call of <windows.h> (hlog makes two, the other for the clock), declared as <winbase.h> declares
// it, so that an includer does not get the whole of <windows.h> and its macros.
struct _EXCEPTION_POINTERS;
extern "C" __declspec(dllimport) long(__stdcall* __stdcall SetUnhandledExceptionFilter(
    long(__stdcall* filter)(struct _EXCEPTION_POINTERS*)))(struct _EXCEPTION_POINTERS*);
#endif

namespace hlog_detail {

// What flush_on_crash() installs where a handler can write the buffer out as the process dies:
// install() sets it up (once; the caller sees to that). Where none can do so safely,
// `available` is false and every line is flushed as it is written instead.
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTERM, and std::quick_exit. The handler writes
// the pending bytes with write(2) and marks them written, then hands the signal to the
// program's earlier handler, or lets the default action end the process with the status, core
// dump and shell message it would have had. All it does is async-signal-safe.
class death_flush {
public:
    static constexpr bool available = true;

    static void install() noexcept {
        for (int index = 0; index < caught_count; ++index) {
            struct sigaction before {};
            // Saved before ours is in place, so a signal in the moment between finds it. An
            // ignored signal stays ignored, also for the programs this one executes.
            if (sigaction(caught[index], nullptr, &before) != 0 || ignored(before)) {
                continue;
            }
            earlier[index] = before;
            struct sigaction mine {};
            mine.sa_sigaction = &on_signal;
            // The program's handler then runs as the kernel would have run it: with its mask
            // and its restart, no-defer and reset-on-entry flags. The alternate stack, where
            // the program has one, lets a stack overflow be flushed too.
            mine.sa_mask = before.sa_mask;
            constexpr int kept = static_cast<int>(SA_RESTART | SA_NODEFER | SA_RESETHAND);
            mine.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK) | (before.sa_flags & kept);
            (void)sigaction(caught[index], &mine, nullptr);
        }
        (void)at_quick_exit(&on_quick_exit);
    }

private:
    static constexpr int caught_count = 6;
    static constexpr int caught[caught_count] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM};

    // How long a handler waits for a stream another thread holds, or for a full pipe to take
    // the bytes, before it gives up on them: the most a death is delayed.
    static constexpr long patience_ms = 1000;

    static bool ignored(const struct sigaction& action) noexcept {
        return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
    }

    static bool has_handler(const struct sigaction& action) noexcept {
        return (action.sa_flags & SA_SIGINFO) != 0
                   ? action.sa_sigaction != nullptr
                   : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    }

    static void on_signal(int number, siginfo_t* info, void* context) {
        const int caller_errno = errno;
        int index = 0;
        while (index < caught_count && caught[index] != number) {
            ++index;
        }
        if (index == caught_count) {
            return;
        }
        const struct sigaction& before = earlier[index];
        if (has_handler(before)) {
            // The stream is let go first: the handler may return, and the program go on.
            write_out(false);
            errno = caller_errno;
            if ((before.sa_flags & SA_SIGINFO) != 0) {
                before.sa_sigaction(number, info, context);
            } else {
                before.sa_handler(number);
            }
            return;
        }
        // Held to the end, so that no other thread's line goes in, and its call returns, after
        // the buffer was written.
        write_out(true);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        (void)sigaction(number, &fallback, nullptr);
        // A fault the processor raised comes again when the handler returns, with its own
        // details for the core dump; any other signal is raised again, and delivered then.
        if (info == nullptr || info->si_code <= 0 || number == SIGABRT || number == SIGTERM) {
            (void)raise(number);
        }
        errno = caller_errno;
    }

    // std::quick_exit skips stdio's flush; nothing writes after this but the exit itself.
    static void on_quick_exit() {
        const int caller_errno = errno;
        write_out(true);
        errno = caller_errno;
    }

    // A moment `patience_ms` after it is made, on the monotonic clock.
    class deadline {
    public:
        deadline() noexcept {
            (void)clock_gettime(CLOCK_MONOTONIC, &end_);
            end_.tv_sec += patience_ms / 1000;
            end_.tv_nsec += (patience_ms % 1000) * 1000000;
            if (end_.tv_nsec >= 1000000000) {
                end_.tv_sec += 1;
                end_.tv_nsec -= 1000000000;
            }
        }

        // Milliseconds left, 0 once it has passed.
        int left_ms() const noexcept {
            timespec now{};
            (void)clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left = (static_cast<long long>(end_.tv_sec) - now.tv_sec) * 1000 +
                                   (end_.tv_nsec - now.tv_nsec) / 1000000;
            return left > 0 ? static_cast<int>(left) : 0;
        }

    private:
        timespec end_{};
    };

    static void nap() noexcept { hlog_detail::nap(50000); }

    // Writes the bytes pending in stdout's buffer and marks them written, so that a later
    // flush (an exit() in the program's handler, say) does not repeat them. The stream's lock
    // is tried, never waited on: the thread that crashed may hold it, or be half way into
    // taking it. While another thread holds it, it is tried again until the deadline, and then
    // the bytes are written without it. When the interrupted thread was itself writing the
    // buffer out (a SIGTERM can land there), what it wrote may come out twice, and a line it
    // was copying in may be cut short.
    static void write_out(bool keep_held) noexcept {
        const deadline limit;
        int state = idle;
        if (!flush_state.compare_exchange_strong(state, writing, std::memory_order_acq_rel)) {
            // Another thread is writing it out, or this one faulted in here: it is theirs.
            while (flush_state.load(std::memory_order_acquire) == writing && limit.left_ms() > 0) {
                nap();
            }
            return;
        }
        bool held = try_lock(stdout);
        while (!held && limit.left_ms() > 0) {
            nap();
            held = try_lock(stdout);
        }
        if (held) {
            stream_acquired(stdout);
        }
        const std::size_t size = glibc_file::pending_size(stdout);
        if (glibc_file::byte_oriented(stdout) && size > 0) {
            // A reader gone would end the process with SIGPIPE rather than its own signal.
            struct sigaction no_pipe_signal {};
            struct sigaction pipe_before {};
            no_pipe_signal.sa_handler = SIG_IGN;
            sigemptyset(&no_pipe_signal.sa_mask);
            const bool pipe_ignored = sigaction(SIGPIPE, &no_pipe_signal, &pipe_before) == 0;
            glibc_file::mark_written(stdout, write_all(glibc_file::descriptor(stdout),
                                                       glibc_file::pending(stdout), size, limit));
            if (pipe_ignored) {
                (void)sigaction(SIGPIPE, &pipe_before, nullptr);
            }
        }
        if (keep_held) {
            flush_state.store(written, std::memory_order_release);
            return;
        }
        if (held) {
            stream_released(stdout);
            unlock(stdout);
        }
        flush_state.store(idle, std::memory_order_release);
    }

    // Writes up to `size` bytes, going on after a signal or a partial write; returns how many
    // were written. Each write waits for room first and is no larger than a pipe takes at
    // once, so a pipe nobody reads costs the deadline, not a process that never dies.
    static std::size_t write_all(int descriptor, const char* data, std::size_t size,
                                 const deadline& limit) noexcept {
        std::size_t done = 0;
        while (done < size) {
            pollfd room{descriptor, POLLOUT, 0};
            const int ready = poll(&room, 1, limit.left_ms());
            if (ready == 0) {
                break;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            const std::size_t chunk = size - done < PIPE_BUF ? size - done : PIPE_BUF;
            const ssize_t wrote = write(descriptor, data + done, chunk);
            if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
            } else if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (limit.left_ms() == 0) {
                    break;
                }
            } else {
                break;
            }
        }
        return done;
    }

    enum : int { idle = 0, writing = 1, written = 2 };

    static struct sigaction earlier[caught_count];
    static std::atomic<int> flush_state;
};

inline struct sigaction death_flush::earlier[death_flush::caught_count] = {};
inline std::atomic<int> death_flush::flush_state{death_flush::idle};
#elif HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// A crash reaches the process's unhandled-exception filter, on the thread that crashed, and
// abort() (std::terminate's way out) raises SIGABRT, and std::quick_exit runs its handlers.
// None is a POSIX signal handler: the stream's lock may be waited for and the C runtime's
// flush called. The stream is held to the end, so that no other thread's line goes in, and its
// call returns, after the flush.
class death_flush {
public:
    static constexpr bool available = true;

    static void install() noexcept {
        earlier_filter = SetUnhandledExceptionFilter(&on_exception);
        const abort_handler before = std::signal(SIGABRT, &on_abort);
        earlier_abort = before == SIG_ERR ? SIG_DFL : before;
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT
        // msvcrt.dll has no quick_exit at all.
        (void)at_quick_exit(&on_quick_exit);
#endif
    }

private:
    using exception_filter = long(__stdcall*)(struct _EXCEPTION_POINTERS*);
    using abort_handler = void (*)(int);

    static void flush_and_hold() noexcept {
        lock(stdout);
        flush_unlocked(stdout);
    }

    // The filter the program or its runtime had set (MinGW's maps exceptions to signals) is
    // asked next; should it go on with the program rather than end it, the stream is let go.
    static long __stdcall on_exception(struct _EXCEPTION_POINTERS* exception) {
        constexpr long continue_search = 0;
        constexpr long continue_execution = -1;
        flush_and_hold();
        const long decision =
            earlier_filter != nullptr ? earlier_filter(exception) : continue_search;
        if (decision == continue_execution) {
            unlock(stdout);
        }
        return decision;
    }

    // The C runtime has set SIGABRT back to SIG_DFL before calling this, as it does for every
    // handler; raised again, it ends the process as abort() would have.
    static void on_abort(int number) {
        flush_and_hold();
        if (earlier_abort != SIG_DFL && earlier_abort != SIG_IGN) {
            unlock(stdout);
            earlier_abort(number);
            return;
        }
        (void)std::signal(SIGABRT, earlier_abort);
        (void)std::raise(SIGABRT);
    }

    static void on_quick_exit() {
        flush_and_hold();
    }

    static exception_filter earlier_filter;
    static abort_handler earlier_abort;
};

inline death_flush::exception_filter death_flush::earlier_filter = nullptr;
inline death_flush::abort_handler death_flush::earlier_abort = SIG_DFL;
#else
// macOS, the BSDs and the other Linux C libraries: the buffer cannot be read, and fflush is no
// call for a signal handler (it takes the lock the crashed thread may hold).
struct death_flush {
    static constexpr bool available = false;
    static void install() noexcept {}
};
#endif

}  // namespace hlog_detail
