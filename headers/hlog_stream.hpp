#pragma once

// How log lines reach standard output: whole, in each thread's order, and out to the operating
// system in time. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "hlog_line.hpp"
#include "hlog_platform.hpp"

namespace hlog_detail {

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

    // Puts `line` on stdout and returns once it is in the stream. With the stream free and
    // buffered, the line writes itself into it in pieces, for the cost of one printf: they leave
    // in one write all the same. Otherwise it is finished first on this thread's stack, so the
    // stream is held only while it is copied in, and an unbuffered stream gets it as one write.
    //
    // A call from a signal handler that interrupted this thread's own WRITE_LOG takes nothing
    // this thread may hold: its line, finished on the stack (and cut at the stack's size), goes
    // to the operating system in one write, ahead of the lines still in the stream's buffer.
    static void put(const line& line, bool urgent, std::time_t now, const write_scope& scope) {
        if (scope.nested()) {
            char text[line_capacity];
            write_to_descriptor(stdout, text, line.finish(text, true));
            return;
        }
        if (stdio_file::buffered(stdout)) {
            if (single_threaded()) {
                line.write_into(stdout);
                deliver(urgent, now);
                return;
            }
            if (try_lock(stdout)) {
                holding([&] { line.write_into(stdout); }, urgent, now);
                return;
            }
        }
        put_finished(line, urgent, now);
    }

    // In a child after fork(): the lines the parent's other threads had published are theirs to
    // write, and their stacks are not the child's to read.
    static void forget_published() noexcept { published.store(nullptr, std::memory_order_relaxed); }

    // From now on every line is flushed before put() returns, as an urgent one is: what
    // flush_on_crash() does where no handler can write the buffer out as the process dies.
    static void flush_every_line() noexcept {
        every_line_flushed.store(true, std::memory_order_relaxed);
    }

private:
    // The line finished on the stack and put in one piece, or, too long for the stack, written
    // straight into the stream while this thread holds it.
    static HLOG_NOINLINE void put_finished(const line& line, bool urgent, std::time_t now) {
        char text[line_capacity];
        const std::size_t size = line.finish(text);
        if (size != 0) {
            put_bytes(text, size, urgent, now);
        } else {
            put_holding([&] { line.write_into(stdout); }, urgent, now);
        }
    }

    // Puts `size` bytes of a finished line on stdout; returns once they are in the stream.
    static void put_bytes(const char* text, std::size_t size, bool urgent, std::time_t now) {
        const auto write = [&] { write_whole_line(stdout, text, size); };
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

    // `write` puts the line into the stream while this thread holds it.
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

    // This thread's hold on stdout, taken by the caller. It lets go on every way out, a
    // cancellation that unwinds the thread included, as the C library's own calls do; only
    // after the stream is free are the writers of the lines it wrote woken.
    class turn {
    public:
        turn() noexcept { stream_acquired(stdout); }
        turn(const turn&) = delete;
        turn& operator=(const turn&) = delete;

        ~turn() {
            stream_released(stdout);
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
                    write_whole_line(stdout, line->text, line->size);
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
    // flushes of its second are not used up, and every line where flush_every_line() asked.
    static void deliver(bool urgent, std::time_t now) {
        // cppcheck-suppress knownConditionTrueFalse ; constant where a handler flushes instead
        if (!urgent &&
            (death_flush::available || !every_line_flushed.load(std::memory_order_relaxed))) {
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
    static std::atomic<bool> every_line_flushed;
    // Guarded by stdout's lock.
    static std::time_t budget_second;
    static unsigned budget_used;
};

inline std::atomic<pending_line*> stdout_writer::published{nullptr};
inline std::atomic<bool> stdout_writer::every_line_flushed{false};
inline std::time_t stdout_writer::budget_second = 0;
inline unsigned stdout_writer::budget_used = 0;

}  // namespace hlog_detail
