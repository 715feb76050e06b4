#pragma once

// How log lines reach standard output: whole, in each thread's order, and out to the operating
// system in time. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <chrono>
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

// Lines a signal handler writes while its thread has sent the start of a line to the operating
// system and not yet its end: they wait here, in the writer's frame, and go out right after
// that line's end, before its WRITE_LOG returns, so that none lands inside it. One writer at a
// time opens it, holding the stream: a thread's own WRITE_LOG, never a handler's. A handler's
// line that finds it full (16 KiB of lines wait while a pipe's reader stalls) is written at
// once. A handler on another thread writes its line between lines: while a slot is open it
// waits for the line's end, and a line opens only once such a write has gone out.
class parked_lines {
public:
    // The slot is written before it is read.
    // cppcheck-suppress uninitMemberVar
    parked_lines() noexcept = default;
    parked_lines(const parked_lines&) = delete;
    parked_lines& operator=(const parked_lines&) = delete;
    // Trivially destructible, as every object in the frames an unwind may start in: a thread
    // that leaves the call with its line open (a cancellation, a pthread_exit, a longjmp) has
    // the slot forgotten by the call's cleanup instead, and loses what waits in it.
    static void forget() noexcept {
        if (current() != nullptr) {
            current() = nullptr;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            line_open.store(false, std::memory_order_seq_cst);
        }
    }

    // From now until close() this thread's line may stand cut short at the operating system.
    // Not noexcept, as it may wait (see nap).
    void open() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        current() = this;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // Set, then read, as a handler elsewhere adds itself, then reads: one of the two sees
        // the other. A handler's line already under way goes out before this line's start,
        // waited for up to longest_wait (one left counted where the platform could not hold
        // its thread's end off would otherwise hold every long line up).
        line_open.store(true, std::memory_order_seq_cst);
        if (handlers_writing.load(std::memory_order_seq_cst) > 0) {
            const auto give_up = std::chrono::steady_clock::now() + longest_wait;
            while (handlers_writing.load(std::memory_order_seq_cst) > 0 &&
                   std::chrono::steady_clock::now() < give_up) {
                nap();
            }
        }
    }

    bool is_open() const noexcept { return current() == this; }

    // The line's end has reached the operating system: what waits goes out after it, whole
    // lines only, and from then on a handler writes its line itself again. A line a handler
    // parks while the others go out, or as the slot closes, goes out too.
    // Not noexcept, as nothing on a line's path that calls out is (see on_unwind).
    void close(std::FILE* stream) {
        if (!is_open()) {
            return;
        }
        line_open.store(false, std::memory_order_seq_cst);
        std::size_t written = 0;
        for (;;) {
            const std::size_t parked = size_.load(std::memory_order_relaxed);
            if (written == parked) {
                current() = nullptr;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                if (size_.load(std::memory_order_relaxed) == parked) {
                    break;
                }
                current() = this;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                continue;
            }
            write_to_descriptor(stream, text_ + written, parked - written);
            written = parked;
        }
        size_.store(0, std::memory_order_relaxed);
    }

    // For a handler's line: true when its thread has a line open and the line waits for it.
    static bool park(const char* text, std::size_t size) noexcept {
        parked_lines* const slot = current();
        if (slot == nullptr) {
            return false;
        }
        const std::size_t at = slot->size_.load(std::memory_order_relaxed);
        if (size > sizeof slot->text_ - at) {
            return false;
        }
        // The room is taken before it is written, so that a handler interrupting this one
        // parks after it.
        slot->size_.store(at + size, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(slot->text_ + at, text, size);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return true;
    }

    // For a handler's line that was not parked: written at once where its own thread's line is
    // open (the slot was full), else in a moment when no other thread's line stands cut at the
    // operating system. That is waited for up to longest_wait, so that a handler never waits
    // for ever on another thread (one stopped in a debugger, say), and the line then goes all
    // the same. Meanwhile the thread's signals and its cancellation wait,
    // so that nothing ends the thread or jumps out of here with its write counted.
    static void write_between_lines(std::FILE* stream, const char* text, std::size_t size) {
        if (current() != nullptr) {
            write_to_descriptor(stream, text, size);
            return;
        }
        const signal_set before = hold_off_signals();
        const int cancel_state = hold_off_cancel();
        const auto give_up = std::chrono::steady_clock::now() + longest_wait;
        handlers_writing.fetch_add(1, std::memory_order_seq_cst);
        while (line_open.load(std::memory_order_seq_cst) &&
               std::chrono::steady_clock::now() < give_up) {
            handlers_writing.fetch_sub(1, std::memory_order_seq_cst);
            nap();
            handlers_writing.fetch_add(1, std::memory_order_seq_cst);
        }
        write_to_descriptor(stream, text, size);
        handlers_writing.fetch_sub(1, std::memory_order_seq_cst);
        let_cancel(cancel_state);
        let_signals(before);
    }

    // In a child after fork(): no other thread's line or handler is under way.
    static void after_fork() noexcept {
        line_open.store(false, std::memory_order_relaxed);
        handlers_writing.store(0, std::memory_order_relaxed);
    }

private:
    static parked_lines*& current() noexcept {
        thread_local parked_lines* open_slot = nullptr;
        return open_slot;
    }

    // Whether a thread has a line open, and how many handlers on threads without one are
    // writing theirs; how long either waits for the other at most, well past a thread's wait
    // for the processor on a loaded machine.
    static constexpr std::chrono::seconds longest_wait{1};
    static inline std::atomic<bool> line_open{false};
    static inline std::atomic<int> handlers_writing{0};

    // Changed by the thread's signal handlers, and read by the thread between them.
    std::atomic<std::size_t> size_{0};
    char text_[16384];
};

// Puts a finished line into a held stream. When it would not fit in what is left of the
// buffer, the lines before it and this one go to the operating system in one write, which ends
// where this line does, and leaves the buffer empty. Where the kernel may take part of such a
// write (a pipe), or the buffer's bytes cannot be written that way, the lines before it are
// sent first and this one starts the buffer afresh. Either way the stream's writes end at the
// end of a line, and into a pipe none is longer than the buffer. `start` is set to where the
// line begins in the buffer before any of it goes in, and left null when it goes around it.
inline void write_whole_line(std::FILE* stream, const char* text, std::size_t size, char*& start);

// The write of the lines before a finished one and of the line itself, for write_whole_line:
// out of line, with room for the lines a handler writes meanwhile.
HLOG_NOINLINE HLOG_UNWOUND_FRAME inline void write_after_pending(std::FILE* stream,
                                                                 const char* text,
                                                                 std::size_t size) {
    parked_lines parked;
    out_piece piece{text, size};
    parked.open();
    (void)stdio_file::write_around(stream, &piece, 1);
    parked.close(stream);
}

inline void write_whole_line(std::FILE* stream, const char* text, std::size_t size, char*& start) {
    char* begin = nullptr;
    char* end = nullptr;
    if (stdio_file::free_room(stream, begin, end)) {
        if (size <= static_cast<std::size_t>(end - begin)) {
            if (stdio_file::stores_allowed) {
                start = begin;
                std::memcpy(begin, text, size);
                stdio_file::commit(stream, begin + size);
                return;
            }
        } else if (stdio_file::pending_before(stream, begin)) {
            if (stdio_file::writes_around(stream) && stdio_file::takes_writes_whole(stream)) {
                write_after_pending(stream, text, size);
                return;
            }
            flush_unlocked(stream);
        }
    }
    start = stdio_file::write_mark(stream);
    write_unlocked(text, size, stream);
}

inline void write_whole_line(std::FILE* stream, const char* text, std::size_t size) {
    char* start = nullptr;
    write_whole_line(stream, text, size, start);
}

// ---- One finished line on its way to the stream. ----

// A line that found the stream busy, published for whichever thread holds it. It lives on its
// writer's stack, and the writer waits until `state` says it is in the stream and the round of
// the turn that wrote it is closed.
struct pending_line {
    // `asleep`: its writer sleeps, or is about to, for a wake that names its bit.
    enum : std::uint32_t { waiting = 0, written = 1, asleep = 2 };

    const char* text;
    std::size_t size;
    bool urgent;
    pending_line* next;
    std::atomic<std::uint32_t> state;
    // The writer's bit, which the turn that marks the line wakes should it be asleep.
    std::uint32_t wake_bit;
    // The round of the turn that wrote it: until that round is closed, the turn may still
    // touch the line, should it be cut short.
    std::uint64_t round;
};

// Standard output as hlog writes to it. Every line goes in while the stream's own lock is
// held, so another thread's line or the program's own printf never cuts into it: straight into
// a free, buffered stream, or finished first and copied in as one write, so that an unbuffered
// stream gets each line as one write to the operating system.
//
// Under contention the stream is not handed from thread to thread for each line: a thread that
// finds it busy publishes its finished line, and the thread holding the stream (the turn)
// writes every published line for its writer, in a few rounds. Within a round the urgent lines
// are written first and flushed before the others go in, so that an urgent line waits for the
// round under way and its own, not for the queue behind it.
//
// A waiting writer spins for a moment, about as long as a turn takes to copy its lines in,
// taking the stream itself if it comes free. Then it sleeps, with no time limit, where whoever
// will free it wakes it. Most sleep in the stream's own lock, as a printf's caller would:
// whoever lets the stream go, a turn of hlog's or the program's own printf, wakes a sleeper
// (glibc's protocol: the lock's word says a thread may be asleep, and the release that finds it
// so wakes one), which takes the stream and writes the queue; woken and finding its line
// written, it still takes the stream once, so that the thread holding the stream keeps it
// while the others sleep, and no turn pays a wake for each line it writes.
//
// That leaves an urgent line waiting for a queue of wakes once many writers of them wait: more
// than the processors can spin for (a crowd). A writer of an urgent line in a crowd waits for
// the round under way and its own instead. It spins, while fewer spin than there are
// processors to spare, for as long as two rounds with a flush take, and returns as soon as its
// line is written, without taking the stream. Past its spin, behind a turn of hlog's, it
// sleeps on `handed` for a wake that names its bit: the turn, once it has let go of the stream,
// wakes with one call the writers asleep whose lines it marked written (a wake while it held
// the stream would keep every other writer waiting for it), and a turn that lets go with lines
// left in the queue hands them back, waking one sleeper, which takes the stream for them (or,
// should another hold it, sleeps again behind it). Behind anything else it sleeps in the lock,
// and returns as soon as it is woken with its line written. Each side makes its store (a
// sleeper its count and its line's mark, a turn its lines' marks or its release) before it
// looks at the other's, so no wake is lost. Nothing here waits for a time to pass.
//
// When lines leave the stream's buffer: an urgent line (an error) and everything before it are
// flushed before put() returns; any other line is flushed too, unless more than
// `flushes_per_second` flushes have been made in its second already, and then it goes with the
// next flush, when the buffer fills, or with the first line of a later second. The second is
// the stream's own: the newest any holder has seen.
//
// The lines handed to it are of type Line, which it knows by what it asks of them: write_into(
// stream), to write the line into a held stream; finish(text, cut_to_fit), to finish it in a
// buffer of Line::capacity bytes, as a whole line or 0; and, for a line a cancellation cut
// short, the bytes that end it: ending(), and Line::ending_of(text, size) for a finished one.
template <class Line>
class stream_writer {
    // This thread's hold on stdout, and what it has taken of the queue; let go of by
    // end_turn(), or by cut_short() when the thread leaves the call inside it.
    struct turn {
        stream_hold hold;
        // The newest line of the queue, while this turn takes it.
        pending_line* taking;
        // Taken and not yet written, newest first.
        pending_line* batch;
        // Being written: taken out of `batch`, and in `unmarked` once written.
        pending_line* cut;
        // Where `cut` begins in the buffer, once any of it is there.
        char* mark;
        // Written and not yet marked.
        pending_line* unmarked;
        // The round under way, or 0.
        std::uint64_t round;
        // The bits of the writers of the lines the turn has marked, and whether one of them
        // was asleep, to be woken once the turn has let go of the stream.
        std::uint32_t wake_bits;
        bool wake_asleep;
        bool cancel_held;
        int cancel_state;
        // The bytes that end this thread's own line, while the turn writes one.
        const char* own_ending;
    };

    struct waiter {
        pending_line line;
        std::time_t now;
        // Set once the line is in the queue.
        bool published;
        // Set while the thread is counted among the sleepers, or the spinners, for a cleanup
        // to take back.
        bool counted;
        bool spun;
        // Set while the thread is counted among the writers of urgent lines waiting.
        bool in_crowd;
    };

public:
    static constexpr unsigned flushes_per_second = 100;

    // What a put() holds while it runs: the stream, as a turn, and a line of its own published
    // for another thread to write. It lives in the frame of put()'s caller, which hands it to
    // let_go() should the thread leave put() without returning (see on_unwind): there, and not
    // in a frame below, which a cleanup the compiler adds for a sanitizer may have reused by
    // the time let_go() runs. Trivially destructible, as every object in the frames an unwind
    // may start in.
    class call {
        friend class stream_writer;
        // Made afresh by start_turn(), and of use once turning_ is set; set by wait_for().
        // Neither is set up before: every line's call makes a call, and most use neither.
        // cppcheck-suppress uninitMemberVarPrivate ; made before use, as said above
        turn turn_;
        // cppcheck-suppress uninitMemberVarPrivate ; made before use, as said above
        waiter waiter_;
        bool turning_ = false;
        // Set by a put() that is not a handler's inside another: the only kind that opens the
        // thread's parked_lines.
        bool outer_ = false;
        // True while waiter_ is in use: its line published, or about to be.
        bool waiting_ = false;
    };

    // Puts `line` on stdout and returns once it is in the stream. With the stream free and
    // buffered, the line is formatted straight into its buffer. Otherwise it is finished first
    // on this thread's stack, so the stream is held only while it is copied in, and an
    // unbuffered stream gets it as one write.
    //
    // A call from a signal handler that interrupted this thread's own WRITE_LOG takes nothing
    // this thread may hold: its line, finished on the stack (and cut at the stack's size), goes
    // to the operating system in one write, ahead of the lines still in the stream's buffer, or,
    // where the interrupted call may have sent the start of a line and not yet its end, right
    // after that end.
    static void put(const Line& line, bool urgent, std::time_t now, bool nested, call& mine) {
        if (nested) {
            put_from_handler(line, urgent);
            return;
        }
        mine.outer_ = true;
        if (stdio_file::buffered(stdout)) {
            if (single_threaded()) {
                line.write_into(stdout);
                if (urgent || budget_allows(now)) {
                    flush_unlocked(stdout);
                }
                return;
            }
            if (start_turn(mine).hold.try_take(stdout)) {
                holding(
                    mine, [&] { line.write_into(stdout); }, line.ending(), urgent, now);
                return;
            }
        }
        put_finished(line, urgent, now, mine);
    }

    // What a put() the thread left without returning had taken, let go of: ended by a
    // cancellation or a pthread_exit, or jumped out of by a signal handler's longjmp, at any
    // instruction. The stream is let go as cut_short() says; a line of this thread's that
    // another may be about to write is waited for, as the put() would have waited, since it
    // lives in the frames being left.
    static void let_go(call& mine) {
        if (mine.outer_) {
            parked_lines::forget();
        }
        cut_short(mine);
        if (!mine.waiting_) {
            return;
        }
        if (mine.waiter_.counted) {
            mine.waiter_.counted = false;
            sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
        stop_spinning(mine);
        leave_crowd(mine);
        if (mine.waiter_.published) {
            wait_until_written(mine);
        } else {
            // It may have gone into the queue just as the thread left. Holding the stream, this
            // thread takes the queue, and so writes the line if it is there; a turn that took
            // it before marked it before it let go of the stream.
            start_turn(mine).hold.take(stdout);
            holding_for_others(mine, mine.waiter_.now);
        }
        mine.waiting_ = false;
    }

    // In a child after fork(): the lines the parent's other threads had published are theirs to
    // write, and their stacks are not the child's to read; the stream is no thread's, and left
    // as a flush would leave it should a thread have been writing around its buffer.
    static void forget_published() noexcept {
        queue.store(nullptr, std::memory_order_relaxed);
        sleepers.store(0, std::memory_order_relaxed);
        spinners.store(0, std::memory_order_relaxed);
        urgent_waiting.store(0, std::memory_order_relaxed);
        parked_lines::after_fork();
        stdio_file::after_fork();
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

    // Where the interrupted call may have sent part of a line to the operating system, the
    // handler's line waits in that call's slot and follows the line's end. An urgent one goes
    // at once all the same: the handler may end the process (_exit, a default action) before
    // it returns to the call.
    static HLOG_NOINLINE void put_from_handler(const Line& line, bool urgent) {
        char text[Line::capacity];
        const std::size_t size = line.finish(text, true);
        if (urgent) {
            write_to_descriptor(stdout, text, size);
        } else if (!parked_lines::park(text, size)) {
            parked_lines::write_between_lines(stdout, text, size);
        }
    }

    // The line finished on the stack and put in one piece, or, too long for the stack, written
    // straight into the stream while this thread holds it.
    static HLOG_NOINLINE void put_finished(const Line& line, bool urgent, std::time_t now,
                                           call& mine) {
        char text[Line::capacity];
        const std::size_t size = line.finish(text);
        if (size != 0) {
            put_bytes(text, size, urgent, now, mine);
            return;
        }
        start_turn(mine).hold.take(stdout);
        holding(
            mine, [&] { line.write_into(stdout); }, line.ending(), urgent, now);
    }

    // Puts `size` bytes of a finished line on stdout; returns once they are in the stream.
    static void put_bytes(const char* text, std::size_t size, bool urgent, std::time_t now,
                          call& mine) {
        const auto write = [&] { write_whole_line(stdout, text, size); };
        const char* const ending = Line::ending_of(text, size);
        // cppcheck-suppress knownConditionTrueFalse ; constant only without glibc's flag
        if (combining && !single_threaded()) {
            if (start_turn(mine).hold.try_take(stdout)) {
                holding(mine, write, ending, urgent, now);
                return;
            }
            wait_for(text, size, urgent, now, mine);
            return;
        }
        start_turn(mine).hold.take(stdout);
        holding(mine, write, ending, urgent, now);
    }

    // The call's turn, made afresh before the stream is taken: a cleanup finds it whatever
    // instruction the thread leaves at, and asks its hold whether the stream is held.
    static turn& start_turn(call& mine) noexcept {
        mine.turn_ = turn();
        // A cleanup that finds turning_ set finds the turn made.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        mine.turning_ = true;
        return mine.turn_;
    }

    // With stdout just taken: writes this thread's own line (which `ending` ends, should the
    // thread leave while it is written), and the published ones, then lets go.
    template <class Write>
    static void holding(call& mine, Write&& write, const char* ending, bool urgent,
                        std::time_t now) {
        stream_acquired(stdout);
        mine.turn_.own_ending = ending;
        write();
        if (queue.load(std::memory_order_relaxed) != nullptr) {
            serve(mine.turn_, urgent, true, now);
        } else if (urgent || budget_allows(now)) {
            flush_unlocked(stdout);
        }
        end_turn(mine.turn_);
    }

    // With stdout just taken by a writer whose line is in the queue, or has none: writes the
    // published lines, then lets go.
    static void holding_for_others(call& mine, std::time_t now) {
        stream_acquired(stdout);
        serve(mine.turn_, false, false, now);
        end_turn(mine.turn_);
    }

    // Lets go of the stream, then wakes the writers asleep whose lines the turn wrote. A line
    // published while the turn held it and still in the queue may have a writer asleep behind
    // the turn, trusting it to write the line: one sleeper is woken to take the stream for it.
    static void end_turn(turn& mine) {
        stream_released(stdout);
        mine.hold.release(stdout);
        after_release(mine);
    }

    // What a turn owes the sleepers once it has let go of the stream, or once a cleanup finds
    // it let go: the wakes of those whose lines it marked, and a hand-back of the lines left.
    static void after_release(turn& mine) {
        wake_marked(mine);
        if (queue.load(std::memory_order_seq_cst) != nullptr &&
            sleepers.load(std::memory_order_seq_cst) != 0) {
            handed.fetch_add(1, std::memory_order_seq_cst);
            wake_sleeping(handed, every_bit, true);
        }
    }

    // What a turn owes the operating system: the flush of an urgent line it has written, and
    // lines written since the last flush, which the budget may flush.
    struct owing {
        bool urgent;
        bool unflushed;
    };

    // Writes what others have published, in rounds, and flushes as the levels and the budget
    // say. A few rounds at most, so that the holder's own caller is not kept for ever by a
    // steady stream of others' lines: what is published after them waits for the next holder,
    // a writer that takes the stream as it comes free, or is woken for it. Their writers
    // wait on those lines, so a cancellation of this thread waits until they are written; only
    // this thread's own line can be cut short by one.
    static HLOG_NOINLINE void serve(turn& mine, bool urgent, bool wrote, std::time_t now) {
        owing owed{urgent && wrote, wrote};
        for (unsigned rounds = 0; rounds < rounds_per_turn; ++rounds) {
            pending_line* const newest = queue.load(std::memory_order_relaxed);
            if (newest == nullptr) {
                break;
            }
            if (!mine.cancel_held) {
                mine.cancel_state = hold_off_cancel();
                mine.cancel_held = true;
            }
            take(mine, newest);
            write_round(mine, owed);
        }
        if (owed.urgent || (owed.unflushed && budget_allows(now))) {
            flush_unlocked(stdout);
        }
        if (mine.cancel_held) {
            mine.cancel_held = false;
            let_cancel(mine.cancel_state);
        }
    }

    // Takes every line in the queue. The line at its head is named first, so that a cleanup
    // can tell whether the take was made (see cut_short).
    static void take(turn& mine, pending_line* newest) noexcept {
        for (;;) {
            mine.taking = newest;
            if (queue.compare_exchange_weak(newest, nullptr, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                break;
            }
        }
        mine.batch = mine.taking;
        mine.taking = nullptr;
    }

    // Writes the batch: the urgent lines, a flush if any (or an urgent line of this thread's
    // own) wants one, then the rest. Each group is a round of its own, closed once its lines are
    // marked, so that the writer of an urgent line need not wait for the others to go in.
    static void write_round(turn& mine, owing& owed) {
        open_round(mine);
        for (pending_line** at = &mine.batch; *at != nullptr;) {
            if ((*at)->urgent) {
                write_other(mine, at);
                owed.urgent = true;
            } else {
                at = &(*at)->next;
            }
        }
        if (owed.urgent) {
            flush_unlocked(stdout);
            owed = owing{false, false};
        }
        close_round(mine);
        if (mine.batch == nullptr) {
            return;
        }
        open_round(mine);
        while (mine.batch != nullptr) {
            write_other(mine, &mine.batch);
            owed.unflushed = true;
        }
        close_round(mine);
    }

    // Moves the line `at` points to out of the batch and into the stream. Step by step, so that
    // at every instruction the line is where a cleanup can find it (see cut_short).
    static void write_other(turn& mine, pending_line** at) {
        pending_line* const line = *at;
        mine.mark = nullptr;
        mine.cut = line;
        *at = line->next;
        line->round = mine.round;
        write_whole_line(stdout, line->text, line->size, mine.mark);
        line->next = mine.unmarked;
        mine.unmarked = line;
        mine.cut = nullptr;
    }

    static void open_round(turn& mine) noexcept {
        mine.round = rounds_closed.load(std::memory_order_relaxed) + 1;
    }

    // Marks the round's lines written, then closes the round: from then on nothing of its
    // lines is read, and their writers may return. Marked twice (by a cleanup), a line is
    // still its writer's until its round closes, so that is harmless. A writer's bit is
    // gathered before its line is marked and kept until end_turn() wakes the sleepers, so that
    // a cleanup that finds bits gathered wakes them.
    static void close_round(turn& mine) noexcept {
        while (mine.unmarked != nullptr) {
            pending_line* const line = mine.unmarked;
            pending_line* const next = line->next;
            mine.wake_bits |= line->wake_bit;
            if (line->state.exchange(pending_line::written, std::memory_order_acq_rel) ==
                pending_line::asleep) {
                mine.wake_asleep = true;
            }
            mine.unmarked = next;
        }
        rounds_closed.store(mine.round, std::memory_order_release);
        mine.round = 0;
    }

    // Wakes the writers whose lines the turn marked, if one of them was asleep.
    static void wake_marked(turn& mine) {
        if (mine.wake_asleep) {
            handed.fetch_add(1, std::memory_order_seq_cst);
            wake_sleeping(handed, mine.wake_bits, false);
        }
        mine.wake_bits = 0;
        mine.wake_asleep = false;
    }

    // The end of a turn the thread left inside: a cancellation or a pthread_exit that ended it,
    // or a signal handler's longjmp. At whatever instruction that came, each line the turn had
    // taken is in one of its fields, and the hold says whether the stream is held:
    //   - the take of the queue under way counts if its head line is no longer in the queue;
    //   - the line being written comes out of the buffer and goes back into the queue, to be
    //     written again, or, when its start has left already, is ended where it was cut, if the
    //     buffer has room for that, and counts as written; this thread's own, likewise cut, is
    //     lost with the call;
    //   - lines taken and not yet written go back into the queue, those written are marked,
    //     their flush not made; then the round is closed, and the stream let go as ever.
    // Nothing here writes to the operating system, which could keep the ending thread for good.
    static void cut_short(call& of) {
        if (!of.turning_) {
            return;
        }
        turn& mine = of.turn_;
        // A writer whose bit is gathered may be asleep on a mark already made.
        mine.wake_asleep = mine.wake_asleep || mine.wake_bits != 0;
        if (!mine.hold.held(stdout)) {
            mine.hold.give_up(stdout);
            after_release(mine);
            return;
        }
        if (mine.taking != nullptr && mine.taking != mine.batch &&
            !reaches(queue.load(std::memory_order_acquire), mine.taking)) {
            mine.batch = mine.taking;
        }
        mine.taking = nullptr;
        pending_line* cut = mine.cut;
        if (cut != nullptr && (cut == mine.unmarked || reaches(mine.batch, cut))) {
            cut = nullptr;
        }
        mine.cut = nullptr;
        if (cut == nullptr) {
            if (!stdio_file::take_back(stdout, nullptr) && mine.own_ending != nullptr) {
                end_cut_line(mine.own_ending);
            }
        } else if (mine.mark == nullptr || stdio_file::cut_from(stdout, mine.mark)) {
            publish(*cut);
        } else {
            end_cut_line(Line::ending_of(cut->text, cut->size));
            cut->next = mine.unmarked;
            mine.unmarked = cut;
        }
        while (mine.batch != nullptr) {
            pending_line* const line = mine.batch;
            mine.batch = line->next;
            publish(*line);
        }
        if (mine.round == 0 && mine.unmarked != nullptr) {
            open_round(mine);
        }
        if (mine.round != 0) {
            close_round(mine);
        }
        if (mine.cancel_held) {
            mine.cancel_held = false;
            let_cancel(mine.cancel_state);
        }
        end_turn(mine);
    }

    // Ends a line whose start has left the buffer with the bytes that end a line of its kind,
    // if the buffer has room for them.
    static void end_cut_line(const char* ending) noexcept {
        (void)stdio_file::put_in_room(stdout, ending, std::strlen(ending));
    }

    // True when `line` is in the list that `from` begins.
    static bool reaches(const pending_line* from, const pending_line* line) noexcept {
        for (; from != nullptr; from = from->next) {
            if (from == line) {
                return true;
            }
        }
        return false;
    }

    // Publishes the line, then waits until a turn of hlog's has written it.
    static void wait_for(const char* text, std::size_t size, bool urgent, std::time_t now,
                         call& mine) {
        waiter& mine_waiting = mine.waiter_;
        mine_waiting.line.text = text;
        mine_waiting.line.size = size;
        mine_waiting.line.urgent = urgent;
        mine_waiting.line.state.store(pending_line::waiting, std::memory_order_relaxed);
        mine_waiting.line.wake_bit = wake_bit();
        mine_waiting.line.round = 0;
        mine_waiting.now = now;
        mine_waiting.published = false;
        mine_waiting.counted = false;
        mine_waiting.spun = false;
        mine_waiting.in_crowd = false;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        mine.waiting_ = true;
        publish(mine_waiting.line);
        mine_waiting.published = true;
        wait_until_written(mine);
        mine.waiting_ = false;
    }

    // Waits until the line is written and its round closed: spinning, taking the stream and
    // writing the queue itself as soon as it is free, then asleep where whoever holds the
    // stream wakes it. Given the stream, the writer writes the queue, its own line with it if
    // it is still there, and lets go. The writer of an urgent line in a crowd spins longer,
    // sleeps on `handed` behind a turn of hlog's and in the stream's lock behind anything else
    // (a printf, or a hold that cannot be told from one), and whenever it finds its line
    // written it returns at once. Any other writer sleeps in the lock, and woken and finding
    // its line written, it still takes the stream once before it returns, as a printf's caller
    // must, so that the thread holding the stream keeps it while others sleep, rather than
    // having them all back at once; once it has slept `leave_after`, it returns at once
    // instead.
    static HLOG_UNWOUND_FRAME void wait_until_written(call& mine) {
        const waiter& mine_waiting = mine.waiter_;
        const auto done = [&] { return written(mine_waiting.line); };
        const spin_clock::time_point start = spin_clock::now();
        // An urgent line in a crowd waits for a flush: while fewer writers spin than there are
        // processors to spare, its writer spins as long as two rounds with one take, and its
        // line, written meanwhile, costs no sleep and no wake. Otherwise it spins only for a
        // moment.
        const bool crowded = mine_waiting.line.urgent &&
                             urgent_waiting.fetch_add(1, std::memory_order_relaxed) >= crowd();
        const bool spins_long =
            crowded && spinners.fetch_add(1, std::memory_order_relaxed) < spin_limit();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        mine.waiter_.in_crowd = mine_waiting.line.urgent;
        mine.waiter_.spun = crowded;
        const spin_clock::duration spin_time = spins_long ? spin_long : spin_for;
        bool spinning = true;
        for (unsigned spins = 1;; ++spins) {
            if (done()) {
                stop_spinning(mine);
                leave_crowd(mine);
                return;
            }
            if (start_turn(mine).hold.try_take(stdout)) {
                holding_for_others(mine, mine_waiting.now);
                continue;
            }
            if (spinning && spins % spins_per_look == 0) {
                spinning = spin_clock::now() - start < spin_time;
                if (!spinning) {
                    stop_spinning(mine);
                }
            }
            if (spinning) {
                spin_pause();
                continue;
            }
            // cppcheck-suppress knownConditionTrueFalse ; a constant of the platform
            if (stream_hold::tells_holds && crowded && stream_hold::held_by_a_hold(stdout)) {
                sleep_behind_turn(mine);
                continue;
            }
            const spin_clock::time_point slept = spin_clock::now();
            const auto done_waiting = [&] {
                return done() && (crowded || spin_clock::now() - slept >= leave_after);
            };
            if (start_turn(mine).hold.take_unless(stdout, done_waiting)) {
                holding_for_others(mine, mine_waiting.now);
            }
        }
    }

    // Asleep on `handed` until the turn holding the stream marks the line written or hands the
    // queue back, if the line is not written already; a line marked in a round not yet closed
    // is spun on instead, as the round closes at once. The count and the line's mark come
    // before the look at the stream: a turn lets go before it looks at the count, and looks
    // at a line's mark as it marks it written.
    static HLOG_UNWOUND_FRAME void sleep_behind_turn(call& mine) {
        pending_line& line = mine.waiter_.line;
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        mine.waiter_.counted = true;
        const std::uint32_t seen = handed.load(std::memory_order_seq_cst);
        std::uint32_t state = line.state.load(std::memory_order_acquire);
        if (state != pending_line::written &&
            line.state.compare_exchange_strong(state, pending_line::asleep,
                                               std::memory_order_acq_rel) &&
            stream_hold::held_by_a_hold(stdout)) {
            sleep_while(handed, seen, line.wake_bit);
        }
        state = pending_line::asleep;
        (void)line.state.compare_exchange_strong(state, pending_line::waiting,
                                                 std::memory_order_acq_rel);
        if (state == pending_line::written) {
            spin_pause();
        }
        mine.waiter_.counted = false;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }

    // This thread's bit of `handed`: one of 32, taken in turn, so that a wake for a line wakes
    // few other sleepers.
    static std::uint32_t wake_bit() {
        thread_local std::uint32_t mine = 0;
        if (mine == 0) {
            static std::atomic<unsigned> issued{0};
            mine = std::uint32_t{1} << (issued.fetch_add(1, std::memory_order_relaxed) % 32);
        }
        return mine;
    }

    static void leave_crowd(call& mine) noexcept {
        if (mine.waiter_.in_crowd) {
            mine.waiter_.in_crowd = false;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            urgent_waiting.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // How many writers of urgent lines wait before the next is one of a crowd: about as many
    // as half the processors, which can spin for them all.
    static unsigned crowd() { return spin_limit() * 3 / 4; }

    static void stop_spinning(call& mine) noexcept {
        if (mine.waiter_.spun) {
            mine.waiter_.spun = false;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            spinners.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // How many writers may spin long at once: two thirds of the processors, so that the
    // holder and the writers it wakes find one.
    static unsigned spin_limit() {
        static const unsigned limit = processors() > 1 ? processors() * 2 / 3 : 1;
        return limit;
    }

    static bool written(const pending_line& line) noexcept {
        return line.state.load(std::memory_order_acquire) == pending_line::written &&
               rounds_closed.load(std::memory_order_acquire) >= line.round;
    }

    static void publish(pending_line& line) noexcept {
        line.next = queue.load(std::memory_order_relaxed);
        while (!queue.compare_exchange_weak(line.next, &line, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        }
    }

    // With the stream held (or no other thread about): true, and one flush counted, if a line
    // that is not urgent is to be flushed: while the flushes of the stream's second are not
    // used up, and always where flush_on_crash() could install no handler. A holder that waited
    // carries an older second than the stream has seen, and does not start that second's count
    // again; one further behind than a wait takes means the clock was set back, and the count
    // starts afresh.
    static bool budget_allows(std::time_t now) noexcept {
        // cppcheck-suppress knownConditionTrueFalse ; constant where a handler flushes instead
        if (!death_flush::available && every_line_flushed.load(std::memory_order_relaxed)) {
            return true;
        }
        if (now > budget_second || now + clock_set_back < budget_second) {
            budget_second = now;
            budget_used = 0;
        }
        if (budget_used >= flushes_per_second) {
            return false;
        }
        ++budget_used;
        return true;
    }

    using spin_clock = std::chrono::steady_clock;

    // How long a waiting writer spins before it sleeps: about as long as a turn takes to copy
    // in a round of lines, which then need no sleep and no wake; a round with a flush takes
    // longer, and its writers sleep. No longer, since a spinning writer keeps a processor, and
    // with more threads than cores, the holder off one.
    static constexpr std::chrono::nanoseconds spin_for{300};
    // How long the writer of an urgent line with a processor to spin on spins: about as long
    // as the round under way and its own take, each with a flush into a file.
    static constexpr std::chrono::microseconds spin_long{20};
    // How long the writer of any other line whose line is written sleeps at most before it
    // returns without taking the stream once more.
    static constexpr std::chrono::microseconds leave_after{200};
    // Pauses between looks at the clock while spinning.
    static constexpr unsigned spins_per_look = 32;
    static constexpr unsigned rounds_per_turn = 4;
    static constexpr std::time_t clock_set_back = 2;

    // The published lines, newest first.
    static std::atomic<pending_line*> queue;
    // The newest round whose lines are marked; counted by the holders of the stream.
    static std::atomic<std::uint64_t> rounds_closed;
    // What writers asleep behind a turn of hlog's sleep on, each for its own bit: a count of the
    // turns' wakes, so that a writer about to sleep as one comes looks again instead.
    static std::atomic<std::uint32_t> handed;
    static constexpr std::uint32_t every_bit = 0xffffffffU;
    // The writers asleep on `handed`, or about to be; those spinning.
    static std::atomic<unsigned> sleepers;
    static std::atomic<unsigned> spinners;
    // The writers of urgent lines waiting.
    static std::atomic<unsigned> urgent_waiting;
    static std::atomic<bool> every_line_flushed;
    // Guarded by stdout's lock.
    static std::time_t budget_second;
    static unsigned budget_used;
};

template <class Line>
inline std::atomic<pending_line*> stream_writer<Line>::queue{nullptr};
template <class Line>
inline std::atomic<std::uint64_t> stream_writer<Line>::rounds_closed{0};
template <class Line>
inline std::atomic<std::uint32_t> stream_writer<Line>::handed{0};
template <class Line>
inline std::atomic<unsigned> stream_writer<Line>::sleepers{0};
template <class Line>
inline std::atomic<unsigned> stream_writer<Line>::spinners{0};
template <class Line>
inline std::atomic<unsigned> stream_writer<Line>::urgent_waiting{0};
template <class Line>
inline std::atomic<bool> stream_writer<Line>::every_line_flushed{false};
template <class Line>
inline std::time_t stream_writer<Line>::budget_second = 0;
template <class Line>
inline unsigned stream_writer<Line>::budget_used = 0;

}  // namespace hlog_detail
