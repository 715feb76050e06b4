#pragma once

// How finished log lines reach standard output: whole, in each thread's order, and out to the
// operating system in time. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Three sets of platform calls. glibc has them all, the unlocked bulk calls and the
// single-thread flag included. Other POSIX systems (macOS, the BSDs) have the stream lock, its
// try-lock and putc_unlocked, but no fwrite_unlocked, no __libc_single_threaded and no futex;
// defining HLOG_POSIX_PORTABLE takes their path on Linux as well, which is how it is tested
// there. The Windows C runtime has its own lock and unlocked calls, and no try-lock.
#if !defined(_WIN32)
#include <pthread.h>
#endif
#if defined(__linux__) && !defined(HLOG_POSIX_PORTABLE)
#define HLOG_LINUX_FUTEX 1
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#define HLOG_LINUX_FUTEX 0
#endif

#if defined(__GLIBC__) && !defined(HLOG_POSIX_PORTABLE)
#define HLOG_GLIBC_STDIO 1
#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define HLOG_HAS_SINGLE_THREADED 1
#endif
#endif
#else
#define HLOG_GLIBC_STDIO 0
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

#if HLOG_THREAD_SANITIZER
// ThreadSanitizer does not see the stream's lock; these tell it what the lock orders.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace hlog_detail {

// ---- What the platform gives: the stream's own lock and its unlocked calls. ----

// The C library's stream calls, called through a pointer the compiler cannot see through
// where it matters. Clang counts them among the calls that cannot throw, and so leaves out the
// cleanup around them that lets go of the stream: a cancellation unwinding out of one (a write
// blocked on a full pipe, say) would end the process. And glibc's inline bodies of some would
// store into the buffer from the program's own code, which ThreadSanitizer cannot tell from a
// race with a printf elsewhere, whose lock it cannot see. GCC's own build needs neither, and
// keeps the direct calls and the inline bodies.
template <class Function>
inline Function* unseen(Function* function) noexcept {
#if defined(__clang__) || HLOG_THREAD_SANITIZER
    Function* volatile hidden = function;
    return hidden;
#else
    return function;
#endif
}

#if defined(_WIN32)
// The C runtime has no try-lock, so a busy stream is waited for in _lock_file, a recursive
// critical section.
inline bool try_lock(std::FILE*) noexcept {
    return false;
}
inline void lock(std::FILE* stream) noexcept {
    _lock_file(stream);
}
inline void unlock(std::FILE* stream) noexcept {
    _unlock_file(stream);
}
// The unlocked bulk calls came with msvcr80; the UCRT (MSVC's, and MinGW's UCRT builds) has
// them. On the older msvcrt.dll MinGW links by default, the locked ones re-enter the section.
#if !defined(__MINGW32__) || defined(_UCRT) || __MSVCRT_VERSION__ >= 0x800
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)_fwrite_nolock(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)_fflush_nolock(stream);
}
#else
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)std::fwrite(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)std::fflush(stream);
}
#endif
#else
inline bool try_lock(std::FILE* stream) noexcept {
    return ftrylockfile(stream) == 0;
}
inline void lock(std::FILE* stream) noexcept {
    flockfile(stream);
}
inline void unlock(std::FILE* stream) noexcept {
    funlockfile(stream);
}
#if HLOG_GLIBC_STDIO
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)unseen (&fwrite_unlocked)(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)unseen (&fflush_unlocked)(stream);
}
#else
// The caller holds the stream; these take its recursive lock once more, which costs little.
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)unseen (&std::fwrite)(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)unseen (&std::fflush)(stream);
}
#endif
#endif

// True while the process has one thread, so nothing can write to stdout alongside.
inline bool single_threaded() noexcept {
#if HLOG_HAS_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

// Ends a line put into the stream in pieces with "]" and a newline. glibc's fputc_unlocked
// costs a tenth of a two-byte fwrite, but looks at no orientation, so a stream that took wide
// output (and refused the line's bytes) is passed over.
inline void end_line(std::FILE* stream) {
#if HLOG_GLIBC_STDIO
    if (stream->_mode < 0) {
        auto* const put_byte = unseen(&fputc_unlocked);
        (void)put_byte(']', stream);
        (void)put_byte('\n', stream);
    }
#else
    write_unlocked("]\n", 2, stream);
#endif
}

// True when the stream keeps a buffer, so a line put into it in pieces still leaves in one
// write. glibc marks an unbuffered stream in its flags (_IO_UNBUFFERED); elsewhere there is no
// asking, and every line is finished first.
inline bool buffered(std::FILE* stream) noexcept {
#if HLOG_GLIBC_STDIO
    constexpr int unbuffered_flag = 0x0002;
    return (stream->_flags & unbuffered_flag) == 0;
#else
    (void)stream;
    return false;
#endif
}

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

#if HLOG_LINUX_FUTEX
// Busy writers hand their lines to the stream's holder and sleep on a futex until it has
// written them. Elsewhere a busy stream is simply waited for in its own lock: Windows has a
// wait on an address only in a library of its own (Synchronization.lib), and macOS none in public.
constexpr bool combining = true;

// Sleeps while `word` holds `expected`, for about `micros` at most; a wake, a change of
// `word` or a spurious return all just end the sleep, and the caller looks again.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): futex's own order of arguments
inline void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                        long micros) noexcept {
    const timespec limit{micros / 1000000, (micros % 1000000) * 1000};
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                  &limit, nullptr, 0);
}

inline void wake(std::atomic<std::uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
}
#else
constexpr bool combining = false;
inline void sleep_while(std::atomic<std::uint32_t>&, std::uint32_t, long) noexcept {}
inline void wake(std::atomic<std::uint32_t>&) noexcept {}
#endif

#if HLOG_LINUX_FUTEX
// Holds off a cancellation of this thread while it lives.
class no_cancel {
public:
    no_cancel() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    no_cancel(const no_cancel&) = delete;
    no_cancel& operator=(const no_cancel&) = delete;
    ~no_cancel() {
        int ignored = 0;
        (void)pthread_setcancelstate(old_, &ignored);
    }

private:
    int old_ = 0;
};
#else
// Nothing to hold off where busy writers do not hand their lines over.
struct no_cancel {
    no_cancel() noexcept {}
    no_cancel(const no_cancel&) = delete;
    no_cancel& operator=(const no_cancel&) = delete;
    ~no_cancel() {}
};
#endif

// ---- One finished line on its way to the stream. ----

// A line that found the stream busy, published for whichever thread holds it. It lives on its
// writer's stack, and the writer waits until `state` says it is in the stream.
struct pending_line {
    enum : std::uint32_t { waiting = 0, sleeping = 1, written = 2 };

    const char* text;
    std::size_t size;
    bool urgent;
    pending_line* next;
    std::atomic<std::uint32_t> state;
};

// Standard output as hlog writes to it. Every line goes in while the stream's own lock is
// held, so another thread's line or the program's own printf never cuts into it: straight into
// a free, buffered stream, or finished first and copied in as one write, so that an unbuffered
// stream gets each line as one write to the operating system.
//
// Under contention the stream is not handed from thread to thread for each line: a thread that
// finds it busy publishes its finished line and waits, and the thread holding the stream writes
// every published line before it lets go, then wakes their writers.
//
// When lines leave the stream's buffer: an urgent line (an error) and everything before it are
// flushed before put() returns; any other line is flushed too, unless more than
// `flushes_per_second` flushes have been made in its second already, and then it goes with the
// next flush, when the buffer fills, or with the first line of a later second.
class stdout_writer {
public:
    static constexpr unsigned flushes_per_second = 100;

    // Puts a line on stdout and returns once it is in the stream. With the stream free and
    // buffered, `straight` writes the line into it in pieces, for the cost of one printf: they
    // leave in one write all the same. Otherwise `finished` is called to finish the line on
    // the caller's stack and hand it to put(), so the stream is held only while it is copied in
    // and an unbuffered stream still gets it as one write.
    template <class Straight, class Finished>
    static void put_line(Straight&& straight, Finished&& finished, bool urgent, std::time_t now) {
        if (buffered(stdout)) {
            if (single_threaded()) {
                straight();
                deliver(urgent, now);
                return;
            }
            if (try_lock(stdout)) {
                holding(straight, urgent, now);
                return;
            }
        }
        finished();
    }

    // Puts `size` bytes of a finished line on stdout; returns once they are in the stream.
    static void put(const char* text, std::size_t size, bool urgent, std::time_t now) {
        const auto write = [&] { write_unlocked(text, size, stdout); };
        // cppcheck-suppress knownConditionTrueFalse ; constant only without glibc's flag
        if (combining && !single_threaded()) {
            if (try_lock(stdout)) {
                holding(write, urgent, now);
            } else {
                wait_for(text, size, urgent, now);
            }
            return;
        }
        put_holding(write, urgent, now);
    }

    // For a line too long to finish first: `write` puts it straight into the stream while this
    // thread holds it.
    template <class Write>
    static void put_holding(Write&& write, bool urgent, std::time_t now) {
        if (single_threaded()) {
            write();
            deliver(urgent, now);
            return;
        }
        lock(stdout);
        holding(write, urgent, now);
    }

    // In a child after fork(): the lines the parent's other threads had published are theirs to
    // write, and their stacks are not the child's to read.
    static void forget_published() noexcept { published.store(nullptr, std::memory_order_relaxed); }

private:
    // This thread's hold on stdout, taken by the caller. It lets go on every way out, a
    // cancellation that unwinds the thread included, as the C library's own calls do; only
    // after the stream is free are the writers of the lines it wrote woken.
    class turn {
    public:
        turn() noexcept {
#if HLOG_THREAD_SANITIZER
            __tsan_acquire(stdout);
#endif
        }
        turn(const turn&) = delete;
        turn& operator=(const turn&) = delete;

        ~turn() {
#if HLOG_THREAD_SANITIZER
            __tsan_release(stdout);
#endif
            unlock(stdout);
            while (done_ != nullptr) {
                pending_line* line = done_;
                done_ = line->next;
                // Once marked, the line's stack may be gone: nothing of it is read after.
                if (line->state.exchange(pending_line::written, std::memory_order_acq_rel) ==
                    pending_line::sleeping) {
                    wake(line->state);
                }
            }
        }

        // Writes what other threads have published, then delivers. A few rounds at most, so
        // the holder's own caller is not kept for ever by a steady stream of others' lines.
        // Their writers wait on those lines, so a cancellation of this thread waits until they
        // are written and delivered; only this thread's own line can be cut short by one.
        void write_published(bool urgent, std::time_t now) {
            if (!has_published()) {
                deliver(urgent, now);
                return;
            }
            // cppcheck-suppress unusedVariable
            const no_cancel others_first;
            for (int round = 0; round < 4 && has_published(); ++round) {
                for (pending_line* line = take_published(); line != nullptr;) {
                    pending_line* const next = line->next;
                    write_unlocked(line->text, line->size, stdout);
                    urgent = urgent || line->urgent;
                    line->next = done_;
                    done_ = line;
                    line = next;
                }
            }
            deliver(urgent, now);
        }

    private:
        pending_line* done_ = nullptr;
    };

    // Publishes the line, then waits until a holder of the stream has written it, taking the
    // stream itself whenever it is free. The wait spins briefly, then sleeps until the holder
    // that writes the line wakes it. A sleep that ends unwoken means the holder writes no lines
    // of others (a printf of the program's, say), and the writer then waits in the stream's own
    // lock, as printf does, and writes the line itself. A cancellation waits until the line is
    // written: a holder may be about to mark it, and it lives in this frame.
    static void wait_for(const char* text, std::size_t size, bool urgent, std::time_t now) {
        const no_cancel until_written;
        pending_line mine{text, size, urgent, nullptr, {pending_line::waiting}};
        publish(mine);
        bool slept = false;
        for (unsigned attempt = 0;; ++attempt) {
            std::uint32_t state = mine.state.load(std::memory_order_acquire);
            if (state == pending_line::written) {
                return;
            }
            if (attempt < spin_attempts) {
                spin_pause();
                continue;
            }
            if (slept || try_lock(stdout)) {
                if (slept) {
                    lock(stdout);
                }
                holding([] {}, false, now);
                slept = false;
                continue;
            }
            if (mine.state.compare_exchange_strong(state, pending_line::sleeping,
                                                   std::memory_order_acq_rel)) {
                sleep_while(mine.state, pending_line::sleeping, sleep_micros);
                state = pending_line::sleeping;
                slept = mine.state.compare_exchange_strong(state, pending_line::waiting,
                                                           std::memory_order_acq_rel);
            }
        }
    }

    // How long a waiting writer sleeps before it takes the holder for one that will not wake
    // it; far longer than a holder takes to write every published line.
    static constexpr long sleep_micros = 200;
    // Pauses before a waiting writer sleeps: a few, since with more threads than cores a
    // spinning waiter only keeps the holder off a processor.
    static constexpr unsigned spin_attempts = 8;

    // With stdout just taken: writes this thread's own line, and every published one, then lets
    // go. Lines published after the last look, by writers already asleep, are taken on another
    // turn while the stream is free, so they need not wait for their sleep to end.
    template <class Write>
    static void holding(Write&& write, bool urgent, std::time_t now) {
        {
            turn mine;
            write();
            mine.write_published(urgent, now);
        }
        while (has_published() && try_lock(stdout)) {
            turn again;
            again.write_published(false, now);
        }
    }

    static void publish(pending_line& line) noexcept {
        line.next = published.load(std::memory_order_relaxed);
        while (!published.compare_exchange_weak(line.next, &line, std::memory_order_release,
                                                std::memory_order_relaxed)) {
        }
    }

    static bool has_published() noexcept {
        return published.load(std::memory_order_relaxed) != nullptr;
    }

    // Everything published so far, oldest first.
    static pending_line* take_published() noexcept {
        pending_line* newest = published.exchange(nullptr, std::memory_order_acquire);
        pending_line* oldest = nullptr;
        while (newest != nullptr) {
            pending_line* next = newest->next;
            newest->next = oldest;
            oldest = newest;
            newest = next;
        }
        return oldest;
    }

    // With the stream held (or no other thread about): flushes if the line is urgent or the
    // flushes of its second are not used up.
    static void deliver(bool urgent, std::time_t now) {
        if (!urgent) {
            if (now != budget_second) {
                budget_second = now;
                budget_used = 0;
            }
            if (budget_used >= flushes_per_second) {
                return;
            }
            ++budget_used;
        }
        flush_unlocked(stdout);
    }

    static std::atomic<pending_line*> published;
    // Guarded by stdout's lock.
    static std::time_t budget_second;
    static unsigned budget_used;
};

inline std::atomic<pending_line*> stdout_writer::published{nullptr};
inline std::time_t stdout_writer::budget_second = 0;
inline unsigned stdout_writer::budget_used = 0;

}  // namespace hlog_detail
