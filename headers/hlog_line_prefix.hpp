#pragma once

// What every line begins with: the journal's mark when stdout is the journal, then
// "[" + time text + "]:[" + level name filled to ten + "]--[". How it is laid out is said once,
// in compose(), and it reaches a line only through put_prefix(); each thread keeps the prefixes
// of its second. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "hlog_level.hpp"
#include "hlog_line_journal.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_process.hpp"
#include "hlog_platform_wait.hpp"
#include "htime.hpp"

namespace hlog_detail {

// Room for the journal's mark and the whole prefix of any year, and its zero byte.
constexpr std::size_t prefix_capacity = 64;

struct line_prefix {
    std::size_t size;
    char text[prefix_capacity];
    // 0, or the size of the journal's mark at the front of text, which each line of a
    // multi-line message carries too.
    std::size_t mark_size;
};

// Puts the prefix at `to` and returns where the message begins. It writes prefix_capacity
// bytes, as one block of known size, which the compiler copies in a few stores: `to` must have
// that much room, whatever the prefix's own size.
inline char* put_prefix(char* to, const line_prefix& prefix) noexcept {
    std::memcpy(to, prefix.text, sizeof prefix.text);
    return to + prefix.size;
}

// The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when the
// second changes, so the clock is converted to local time and formatted once a second instead
// of once a line, and no thread waits on another for it. Whether stdout is the journal is
// asked then too, so a stdout reopened later is noticed within a second, at no cost per line.
class prefix_cache {
public:
    // A call nested in another on its thread (a signal handler's) gets its prefix made in
    // `room` when the cache is not whole and of this second.
    static const line_prefix& at(hlog_level level, std::time_t now, Htime& clock, bool nested,
                                 line_prefix& room) {
        thread_local prefix_cache cache{};
        const int index = static_cast<int>(level);
        const int slot = (index >= 0 && index < count - 1) ? index : count - 1;
        if (nested) {
            return for_handler(cache, slot, room, now);
        }
        if (!cache.valid_ || cache.second_ != now) {
            cache.rebuild(now, clock);
        }
        return cache.by_level_[slot];
    }

    // The journal's mark if asked for, then "[" + time text + "]:[" + level name filled to ten
    // + "]--[", cut to fit (only a year beyond any calendar's needs would be).
    static void compose(line_prefix& prefix, const char* time_text, std::size_t time_size,
                        hlog_level level, bool journal) noexcept {
        const char* const name = level_name(level);
        const std::size_t name_size = std::strlen(name);
        constexpr std::size_t fixed = 1 + 3 + 4;
        constexpr std::size_t field = 10;
        const std::size_t padded = name_size < field ? field : name_size;
        prefix.mark_size = journal ? journal_mark_size : 0;
        const std::size_t time_room = prefix_capacity - 1 - prefix.mark_size - fixed - padded;
        time_size = time_size < time_room ? time_size : time_room;
        char* out = prefix.text;
        if (journal) {
            out = put_journal_mark(out, level);
        }
        *out++ = '[';
        std::memcpy(out, time_text, time_size);
        out += time_size;
        std::memcpy(out, "]:[", 3);
        out += 3;
        std::memcpy(out, name, name_size);
        out += name_size;
        for (std::size_t fill = name_size; fill < field; ++fill) {
            *out++ = ' ';
        }
        std::memcpy(out, "]--[", 4);
        out += 4;
        *out = '\0';
        prefix.size = static_cast<std::size_t>(out - prefix.text);
    }

private:
    // The four levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int count = 5;

    // A handler's call uses the cache only when it is this second's and whole; otherwise it
    // makes its prefix without locks in its own room.
    static HLOG_NOINLINE const line_prefix& for_handler(const prefix_cache& cache, int slot,
                                                        line_prefix& room, std::time_t now) {
        if (cache.valid_ && !cache.rebuilding_ && cache.second_ == now) {
            return cache.by_level_[slot];
        }
        char time_text[Htime::text_capacity];
        const std::size_t time_size = Htime::format_without_locks(now, time_text);
        compose(room, time_text, time_size, static_cast<hlog_level>(slot), cache.journal_);
        return room;
    }

    // Once a second: out of line, so that its buffers and calls do not widen the frame every
    // line's call sets up.
    HLOG_NOINLINE void rebuild(std::time_t now, Htime& clock) {
        rebuilding_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        char time_text[Htime::text_capacity];
        // The C library's zone code holds a lock of its own: a signal handler that ended the
        // thread in there, or jumped out, would leave it held for every thread.
        const signal_set before = hold_off_signals();
        const std::size_t time_size = clock.read_into(now, time_text);
        let_signals(before);
        const bool journal = stdout_is_journal();
        journal_ = journal;
        for (int index = 0; index < count; ++index) {
            compose(by_level_[index], time_text, time_size, static_cast<hlog_level>(index),
                    journal);
        }
        second_ = now;
        valid_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        rebuilding_ = false;
    }

    bool valid_ = false;
    bool rebuilding_ = false;
    bool journal_ = false;
    std::time_t second_ = 0;
    line_prefix by_level_[count] = {};
};

}  // namespace hlog_detail
