#pragma once

// How log lines reach standard output: whole, in each thread's order, and out to the operating
// system in time. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hlog_platform.hpp"
#include "hlog_platform_crash.hpp"
#include "hlog_platform_stream.hpp"
#include "hlog_platform_wait.hpp"

namespace hlog_detail {

// Puts a finished line into a held stream. When it would not fit in what is left of the
// buffer, the lines before it are sent to the operating system first, so that the stream's
// writes end at the end of a line wherever a line fits in the buffer.
inline void write_whole_line(std::FILE* stream, const char* text, std::size_t size) {
    char* begin = nullptr;
    char* end = nullptr;
    if (stdio_file::free_room(stream, begin, end)) {
        if (size <= static_cast<std::size_t>(end - begin)) {
            if (stdio_file::stores_allowed) {
                std::memcpy(begin, text, size);
                stdio_file::commit(stream, begin + size);
                return;
            }
        } else if (stdio_file::pending_before(stream, begin)) {
            flush_unlocked(stream);
        }
    }
    write_unlocked(text, size, stream);
}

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
// next flush, when the buffer fills, or with the first line of a later second. The second is
// the stream's own: the newest any holder has seen.
//
// The lines handed to it are of type Line, which it knows by what it asks of them: write_into(
// stream), to write the line into a held stream; finish(text, cut_to_fit), to finish it in a
// buffer of Line::capacity bytes, as a whole line or 0; and Line::ending, the bytes that end
// every line, for one a cancellation cut short.
template <class Line>
class stream_writer {
public:
    static constexpr unsigned flushes_per_second = 100;

    // Puts `line` on stdout and returns once it is in the stream. With the stream free and
    // buffered, the line is formatted straight into its buffer. Otherwise it is finished first
    // on this thread's stack, so the stream is held only while it is copied in, and an
    // unbuffered stream gets it as one write.
    //
    // A call from a signal handler that interrupted this thread's own WRITE_LOG takes nothing
    // this thread may hold: its line, finished on the stack (and cut at the stack's size), goes
    // to the operating system in one write, ahead of the lines still in the stream's buffer.
    static void put(const Line& line, bool urgent, std::time_t now, bool nested) {
        if (nested) {
            put_from_handler(line);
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
    // write, and their stacks are not the child's to read; the stream is no thread's.
    static void forget_published() noexcept {
        published.store(nullptr, std::memory_order_relaxed);
        log_holds.store(false, std::memory_order_relaxed);
    }

    // From this call on, the lines in the buffer reach the operating system as the process
    // dies, where the platform has a handler that can write them out then; elsewhere every
    // line is flushed before put() returns, as an urgent one is, and what the buffer holds now
    // goes out at once. Once a process: a later call, or one racing with the first, changes
    // nothing and returns once the first has finished.
    static void flush_on_crash() noexcept {
        static const bool installed = install_crash_flush();
        (void)installed;
    }

private:
    static bool install_crash_flush() noexcept {
        // cppcheck-suppress knownConditionTrueFalse ; a constant of the platform
        if (death_flush::available) {
            death_flush::install();
        } else {
            every_line_flushed.store(true, std::memory_order_relaxed);
            (void)std::fflush(stdout);
        }
        return true;
    }

    static HLOG_NOINLINE void put_from_handler(const Line& line) {
        char text[Line::capacity];
        write_to_descriptor(stdout, text, line.finish(text, true));
    }

    // The line finished on the stack and put in one piece, or, too long for the stack, written
    // straight into the stream while this thread holds it.
    static HLOG_NOINLINE void put_finished(const Line& line, bool urgent, std::time_t now) {
        char text[Line::capacity];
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

    // This thread's hold on stdout, taken by the caller, and let go by let_go(), or by
    // cut_short() when a cancellation or pthread_exit ends the thread inside it, as the C
    // library's own calls let go. Only once the stream is free are the writers of the lines it
    // wrote woken.
    class turn {
    public:
        turn() noexcept {
            stream_acquired(stdout);
            log_holds.store(true, std::memory_order_relaxed);
        }
        turn(const turn&) = delete;
        turn& operator=(const turn&) = delete;

        // Writes what other threads have published, then delivers. A few rounds at most, so
        // the holder's own caller is not kept for ever by a steady stream of others' lines.
        // Their writers wait on those lines, so a cancellation of this thread waits until they
        // are written and delivered; only this thread's own line can be cut short by one.
        void write_published(bool urgent, std::time_t now) {
            if (has_published()) {
                write_others(urgent, now);
                return;
            }
            deliver(urgent, now);
        }

        void let_go() {
            log_holds.store(false, std::memory_order_relaxed);
            stream_released(stdout);
            unlock(stdout);
            if (done_ != nullptr) {
                wake_writers();
            }
        }

        // The end of a turn a cancellation or pthread_exit cut short: the line it cut comes out
        // of the buffer (this thread's own is lost with the thread, another's is written again)
        // or, when its start has left already, is ended where it was cut, if the buffer has
        // room for that, and counts as written; the lines taken but not yet written go back
        // for the next holder; then the stream is let go as ever. Nothing here writes to the
        // operating system, which could keep the ending thread for good.
        static void cut_short(void* self) {
            turn& mine = *static_cast<turn*>(self);
            if (!stdio_file::take_back(stdout, mine.other_line_)) {
                (void)stdio_file::put_in_room(stdout, Line::ending, sizeof Line::ending - 1);
                if (mine.other_line_ != nullptr) {
                    pending_line* const cut = mine.taken_;
                    mine.taken_ = cut->next;
                    cut->next = mine.done_;
                    mine.done_ = cut;
                }
            }
            while (mine.taken_ != nullptr) {
                pending_line* const line = mine.taken_;
                mine.taken_ = line->next;
                publish(*line);
            }
            mine.let_go();
        }

    private:
        HLOG_NOINLINE void write_others(bool urgent, std::time_t now) {
            // cppcheck-suppress unusedVariable
            const no_cancel others_first;
            for (int round = 0; round < 4 && has_published(); ++round) {
                taken_ = take_published();
                while (taken_ != nullptr) {
                    pending_line* const line = taken_;
                    other_line_ = stdio_file::write_mark(stdout);
                    write_whole_line(stdout, line->text, line->size);
                    other_line_ = nullptr;
                    urgent = urgent || line->urgent;
                    taken_ = line->next;
                    line->next = done_;
                    done_ = line;
                }
            }
            deliver(urgent, now);
        }

        HLOG_NOINLINE void wake_writers() {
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

        // Where the line of another's being written starts in the buffer.
        char* other_line_ = nullptr;
        pending_line* taken_ = nullptr;
        pending_line* done_ = nullptr;
    };

    struct waiting_line {
        pending_line line;
        std::time_t now;
    };

    // Publishes the line, then waits until a holder of the stream has written it. A thread
    // ended inside the wait (a signal handler's pthread_exit does not wait for no_cancel) still
    // waits until then: a holder may be about to read or mark the line, and it lives in this
    // frame and the caller's.
    static void wait_for(const char* text, std::size_t size, bool urgent, std::time_t now) {
        // cppcheck-suppress unusedVariable
        const no_cancel until_written;
        waiting_line mine{{text, size, urgent, nullptr, {pending_line::waiting}}, now};
        publish(mine.line);
        on_unwind(&wait_until_written, &mine, [&mine] { wait_until_written(&mine); });
    }

    // The wait spins briefly, then sleeps until the holder that writes the line wakes it,
    // taking the stream itself whenever it is free. A sleep can end unwoken while hlog holds
    // the stream, when its holder is slow (a write to a full pipe): the writer then sleeps
    // again, longer, since that holder looks at the published lines before it lets go. Only
    // behind a holder that writes no lines of others (a printf of the program's) does the
    // writer wait in the stream's own lock, as printf does, and write the line itself.
    static void wait_until_written(void* waiting) {
        pending_line& mine = static_cast<waiting_line*>(waiting)->line;
        const std::time_t now = static_cast<waiting_line*>(waiting)->now;
        long sleep = sleep_micros;
        bool unwoken = false;
        for (unsigned attempt = 0;; ++attempt) {
            std::uint32_t state = mine.state.load(std::memory_order_acquire);
            if (state == pending_line::written) {
                return;
            }
            if (attempt < spin_attempts) {
                spin_pause();
                continue;
            }
            if (try_lock(stdout)) {
                holding([] {}, false, now);
                continue;
            }
            if (unwoken && !log_holds.load(std::memory_order_relaxed)) {
                lock(stdout);
                holding([] {}, false, now);
                unwoken = false;
                sleep = sleep_micros;
                continue;
            }
            if (mine.state.compare_exchange_strong(state, pending_line::sleeping,
                                                   std::memory_order_acq_rel)) {
                sleep_while(mine.state, pending_line::sleeping, sleep);
                state = pending_line::sleeping;
                unwoken = mine.state.compare_exchange_strong(state, pending_line::waiting,
                                                             std::memory_order_acq_rel);
                if (unwoken && sleep < longest_sleep_micros) {
                    sleep *= 2;
                }
            }
        }
    }

    // How long a waiting writer first sleeps before it looks at who holds the stream; far
    // longer than a holder takes to write every published line to a stream that takes them.
    static constexpr long sleep_micros = 200;
    // How long it sleeps at most while a slow holder of hlog's is to write its line.
    static constexpr long longest_sleep_micros = sleep_micros * 16;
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
            on_unwind(&turn::cut_short, &mine, [&] {
                write();
                mine.write_published(urgent, now);
            });
            mine.let_go();
        }
        if (has_published()) {
            late_turns(now);
        }
    }

    static HLOG_NOINLINE void late_turns(std::time_t now) {
        while (has_published() && try_lock(stdout)) {
            turn again;
            on_unwind(&turn::cut_short, &again, [&] { again.write_published(false, now); });
            again.let_go();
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
    // flushes of the stream's second are not used up, and every line where flush_on_crash()
    // could install no handler. A holder that waited carries an older second than the stream has
    // seen, and does not start that second's count again; one further behind than a wait takes
    // means the clock was set back, and the count starts afresh.
    static void deliver(bool urgent, std::time_t now) {
        // cppcheck-suppress knownConditionTrueFalse ; constant where a handler flushes instead
        if (!urgent &&
            (death_flush::available || !every_line_flushed.load(std::memory_order_relaxed))) {
            if (now > budget_second || now + clock_set_back < budget_second) {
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

    static constexpr std::time_t clock_set_back = 2;

    static std::atomic<pending_line*> published;
    // True while a turn of hlog's holds the stream, and so will write the published lines.
    static std::atomic<bool> log_holds;
    static std::atomic<bool> every_line_flushed;
    // Guarded by stdout's lock.
    static std::time_t budget_second;
    static unsigned budget_used;
};

template <class Line>
inline std::atomic<pending_line*> stream_writer<Line>::published{nullptr};
template <class Line>
inline std::atomic<bool> stream_writer<Line>::log_holds{false};
template <class Line>
inline std::atomic<bool> stream_writer<Line>::every_line_flushed{false};
template <class Line>
inline std::time_t stream_writer<Line>::budget_second = 0;
template <class Line>
inline unsigned stream_writer<Line>::budget_used = 0;

}  // namespace hlog_detail
