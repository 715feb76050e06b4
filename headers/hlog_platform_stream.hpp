#pragma once

// Standard output's FILE as the C library keeps it: its own lock, tried and let go; the calls
// that write into a stream already held; what hlog may read and write of the FILE itself (its
// buffer, where the C library lets it be seen); a write past the stream for a signal handler;
// and whether the process has one thread. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define HLOG_HAS_SINGLE_THREADED 1
#endif
#endif
#elif HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <unistd.h>
#else
#include <io.h>
#endif
#ifndef HLOG_HAS_SINGLE_THREADED
#define HLOG_HAS_SINGLE_THREADED 0
#endif

#if HLOG_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace hlog_detail {

// ThreadSanitizer does not see the stream's lock; these tell it what the lock orders.
inline void stream_acquired(std::FILE* stream) noexcept {
#if HLOG_THREAD_SANITIZER
    __tsan_acquire(stream);
#else
    (void)stream;
#endif
}
inline void stream_released(std::FILE* stream) noexcept {
#if HLOG_THREAD_SANITIZER
    __tsan_release(stream);
#else
    (void)stream;
#endif
}

// `function`, read back through a volatile pointer when `hide` holds, so that the compiler
// cannot see through the call.
template <bool hide, class Function>
inline Function* opaque_if(Function* function) noexcept {
    if (hide) {
        Function* volatile hidden = function;
        return hidden;
    }
    return function;
}

// Clang counts the C library's stream calls among the calls that cannot throw, and so leaves out
// the cleanup around them that lets go of the stream: a cancellation unwinding out of one (a write
// blocked on a full pipe, say) would end the process. GCC keeps the cleanup, and the direct call.
template <class Function>
inline Function* keep_unwind_cleanup(Function* function) noexcept {
#if defined(__clang__)
    constexpr bool clang = true;
#else
    constexpr bool clang = false;
#endif
    return opaque_if<clang>(function);
}

// glibc's inline bodies of some stream calls store into the buffer from the program's own code,
// which ThreadSanitizer cannot tell from a race with a printf elsewhere, whose lock it cannot
// see. Under it, such calls go out of line, into the C library it does not instrument.
template <class Function>
inline Function* out_of_sanitizer_sight(Function* function) noexcept {
    return opaque_if<HLOG_THREAD_SANITIZER != 0>(function);
}

// A stream call that may block in the operating system (so a cancellation may unwind out of
// it) and whose inline body may store into the buffer.
template <class Function>
inline Function* stream_call(Function* function) noexcept {
    return out_of_sanitizer_sight(keep_unwind_cleanup(function));
}

// ---- The stream's own lock and its unlocked calls. ----

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// The C runtime has no try-lock, so a busy stream is waited for in _lock_file, a recursive
// critical section.
inline bool try_lock(std::FILE*) noexcept {
    return false;
}
inline void lock(std::FILE* stream) {
    _lock_file(stream);
}
inline void unlock(std::FILE* stream) noexcept {
    _unlock_file(stream);
}
#else
// A thread may be ended while it waits here, by a signal handler's pthread_exit. glibc declares
// flockfile as a call that cannot throw, and the compiler would then end the process as that
// unwinds out of it, or leave out the callers' cleanups; through this pointer it cannot tell.
inline void lock(std::FILE* stream) {
    void (*volatile wait_for_stream)(std::FILE*) = &flockfile;
    wait_for_stream(stream);
}
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && !HLOG_THREAD_SANITIZER
// glibc's stream lock, tried and let go as its ftrylockfile and funlockfile do, without the
// two calls a line would make: a word that is 0 when free, 1 when held and 2 when a thread
// waits for it in the kernel; the holder's count of nested takes; and the holder, which glibc
// records as the thread's pthread_t. (ThreadSanitizer cannot see glibc's side of the holder,
// so it gets the calls.)
struct glibc_stream_lock {
    int word;
    int count;
    void* holder;
};

inline glibc_stream_lock& stream_lock(std::FILE* stream) noexcept {
    return *reinterpret_cast<glibc_stream_lock*>(stream->_lock);
}

// This thread's pthread_t, as glibc's own stream calls read it: on x86 from the thread's
// control block, whose `self` field is part of the ABI, rather than through a call.
inline void* this_thread() noexcept {
    void* self = nullptr;
#if defined(__x86_64__) && !defined(__ILP32__)
    __asm__("mov %%fs:16, %0" : "=r"(self));
#elif defined(__i386__)
    __asm__("mov %%gs:8, %0" : "=r"(self));
#else
    self = reinterpret_cast<void*>(pthread_self());
#endif
    return self;
}

inline bool try_lock(std::FILE* stream) noexcept {
    glibc_stream_lock& held = stream_lock(stream);
    void* const self = this_thread();
    if (__atomic_load_n(&held.holder, __ATOMIC_RELAXED) == self) {
        ++held.count;
        return true;
    }
    int free_word = 0;
    if (!__atomic_compare_exchange_n(&held.word, &free_word, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return false;
    }
    __atomic_store_n(&held.holder, self, __ATOMIC_RELAXED);
    held.count = 1;
    return true;
}
inline void unlock(std::FILE* stream) noexcept {
    glibc_stream_lock& held = stream_lock(stream);
    if (--held.count != 0) {
        return;
    }
    __atomic_store_n(&held.holder, nullptr, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&held.word, 0, __ATOMIC_RELEASE) > 1) {
        (void)syscall(SYS_futex, &held.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}
#else
inline bool try_lock(std::FILE* stream) noexcept {
    return ftrylockfile(stream) == 0;
}
inline void unlock(std::FILE* stream) noexcept {
    funlockfile(stream);
}
#endif
#endif

// ---- hlog's own hold on the stream, which a cleanup can always tell. ----

// A hold on the stream's lock taken by hlog, kept in the frame of the call that took it. A
// thread may leave that call at any instruction (a signal handler's pthread_exit or longjmp),
// and its cleanup must then know for certain whether the stream is held: so on glibc the take
// and the release are each one atomic instruction on the lock's word and its count together,
// and the count holds this thread's own mark for as long as the hold lasts; that mark is what
// held() asks. The holder is recorded too, as glibc's own calls record it, so that a printf
// this thread makes meanwhile (from a signal handler) takes the lock again as its own. A stream
// this thread holds already (a flockfile of the program's around the call) is borrowed and
// left held. Elsewhere, and under ThreadSanitizer, the hold is the C library's lock and a flag,
// set once it is taken.
class stream_hold {
public:
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && !HLOG_THREAD_SANITIZER && defined(__LP64__)
    // True once this thread holds the stream; false, at once, while another does.
    bool try_take(std::FILE* stream) noexcept {
        glibc_stream_lock& held = stream_lock(stream);
        void* const self = this_thread();
        if (__atomic_load_n(&held.holder, __ATOMIC_RELAXED) == self) {
            borrowed_ = true;
            return true;
        }
        if (__atomic_load_n(&held.word, __ATOMIC_RELAXED) != 0) {
            return false;
        }
        std::uint64_t free_pair = 0;
        if (!__atomic_compare_exchange_n(pair(held), &free_pair, pair_of(1, mark()), false,
                                         __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return false;
        }
        __atomic_store_n(&held.holder, self, __ATOMIC_RELAXED);
        return true;
    }

    // Takes the stream, waiting for it in the kernel as glibc's own lock does: the word is 2
    // while a thread may be asleep on it, and whoever lets go then wakes one.
    void take(std::FILE* stream) {
        (void)take_unless(stream, [] { return false; });
    }

    // As take(), but a thread woken while it waits that then finds done() true returns false
    // without the stream, passing the wake on to another sleeper first: the release that woke
    // it may have woken none else.
    template <class Done>
    bool take_unless(std::FILE* stream, Done&& done) {
        if (try_take(stream)) {
            return true;
        }
        glibc_stream_lock& held = stream_lock(stream);
        waiting_ = true;
        for (;;) {
            int word = __atomic_load_n(&held.word, __ATOMIC_RELAXED);
            if (word == 0) {
                std::uint64_t free_pair = 0;
                if (__atomic_compare_exchange_n(pair(held), &free_pair, pair_of(2, mark()), false,
                                                __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                    __atomic_store_n(&held.holder, this_thread(), __ATOMIC_RELAXED);
                    waiting_ = false;
                    return true;
                }
                continue;
            }
            if (word == 1 && !__atomic_compare_exchange_n(&held.word, &word, 2, false,
                                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                continue;
            }
            (void)syscall(SYS_futex, &held.word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
            if (done()) {
                waiting_ = false;
                wake_sleepers(held, 1);
                return false;
            }
        }
    }
    // Lets go of the stream; ordered before every load this thread makes after it, so that a
    // look at what was published meanwhile, made after it, misses nothing.
    void release(std::FILE* stream) noexcept {
        if (borrowed_) {
            return;
        }
        glibc_stream_lock& held = stream_lock(stream);
        __atomic_store_n(&held.holder, nullptr, __ATOMIC_RELAXED);
        if (word_of(__atomic_exchange_n(pair(held), 0, __ATOMIC_SEQ_CST)) > 1) {
            wake_sleepers(held, 1);
        }
    }

    // True when the stream is held by a take of a stream_hold's, of whichever thread, rather
    // than by the C library's own lock (a printf, a flockfile of the program's) or by nobody:
    // a count of nested takes below zero is a hold's mark.
    static constexpr bool tells_holds = true;
    static bool held_by_a_hold(std::FILE* stream) noexcept {
        const std::uint64_t now = __atomic_load_n(pair(stream_lock(stream)), __ATOMIC_SEQ_CST);
        return word_of(now) != 0 && count_of(now) < 0;
    }

    // True while this thread holds the stream by a take of this hold's, and must let it go.
    bool held(std::FILE* stream) const noexcept {
        return !borrowed_ &&
               __atomic_load_n(&stream_lock(stream).count, __ATOMIC_RELAXED) == mark();
    }

    // For a cleanup, when held() is false: a thread that leaves take() may have been woken to
    // take the stream, and another waiter would sleep on for want of that wake, so it is
    // passed on. A wake more than needed only has a waiter look again.
    void give_up(std::FILE* stream) noexcept {
        if (waiting_) {
            waiting_ = false;
            wake_sleepers(stream_lock(stream), 1);
        }
    }

private:
    static void wake_sleepers(glibc_stream_lock& held, int count) noexcept {
        (void)syscall(SYS_futex, &held.word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    }

    // The word and the count, side by side in the lock, as one 64-bit value.
    typedef std::uint64_t __attribute__((may_alias)) word_pair;

    static word_pair* pair(glibc_stream_lock& held) noexcept {
        return reinterpret_cast<word_pair*>(&held.word);
    }
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the lock's own order
    static std::uint64_t pair_of(int word, int count) noexcept {
        const std::uint64_t low = static_cast<std::uint32_t>(word);
        const std::uint64_t high = static_cast<std::uint32_t>(count);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return low | (high << 32);
#else
        return (low << 32) | high;
#endif
    }
    static int word_of(std::uint64_t pair) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return static_cast<int>(static_cast<std::uint32_t>(pair));
#else
        return static_cast<int>(static_cast<std::uint32_t>(pair >> 32));
#endif
    }
    static int count_of(std::uint64_t pair) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return static_cast<int>(static_cast<std::uint32_t>(pair >> 32));
#else
        return static_cast<int>(static_cast<std::uint32_t>(pair));
#endif
    }

    // This thread's mark: a negative count, which no count of nested takes reaches, and which
    // the nested takes of a printf meanwhile add to and take away again. One per thread, from a
    // counter, so that no two threads alive share one.
    static int mark() noexcept {
        thread_local int mine = 0;
        if (mine == 0) {
            static std::atomic<unsigned> issued{0};
            const unsigned next = issued.fetch_add(1, std::memory_order_relaxed);
            mine = static_cast<int>(0x80000000U | (next & 0x7fffffffU));
        }
        return mine;
    }

    bool borrowed_ = false;
    bool waiting_ = false;
#else
    bool try_take(std::FILE* stream) noexcept {
        taken_ = try_lock(stream);
        return taken_;
    }
    void take(std::FILE* stream) {
        lock(stream);
        taken_ = true;
    }
    template <class Done>
    bool take_unless(std::FILE* stream, Done&&) {
        take(stream);
        return true;
    }
    void release(std::FILE* stream) noexcept {
        taken_ = false;
        unlock(stream);
    }
    bool held(std::FILE*) const noexcept {
        return taken_;
    }
    void give_up(std::FILE*) noexcept {}
    // The C library's lock cannot be told apart from a hold's here.
    static constexpr bool tells_holds = false;
    static bool held_by_a_hold(std::FILE*) noexcept {
        return false;
    }

private:
    bool taken_ = false;
#endif
};

// Bytes and flushes into a stream the caller holds (or that no other thread can reach).
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)stream_call (&fwrite_unlocked)(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)stream_call (&fflush_unlocked)(stream);
}
#elif HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)_fwrite_nolock(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)_fflush_nolock(stream);
}
#else
// No unlocked bulk calls: these take the stream's recursive lock once more, which costs little.
inline void write_unlocked(const char* text, std::size_t size, std::FILE* stream) {
    (void)stream_call (&std::fwrite)(text, 1, size, stream);
}
inline void flush_unlocked(std::FILE* stream) {
    (void)stream_call (&std::fflush)(stream);
}
#endif

// A run of bytes for one gathered write: in the stream's buffer, on the stack, or the caller's
// own argument, passed as it is.
struct out_piece {
    const char* data;
    std::size_t size;
};

// What hlog reads of one C library's FILE, and nothing else does. glibc marks an unbuffered
// stream in its flags (_IO_UNBUFFERED) and a byte-oriented one in _mode; elsewhere there is no
// asking, so every stream is taken for unbuffered and every line is finished first.
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
struct glibc_file {
    static constexpr int unbuffered_flag = 0x0002;     // _IO_UNBUFFERED
    static constexpr int line_buffered_flag = 0x0200;  // _IO_LINE_BUF
    static constexpr int putting_flag = 0x0800;        // _IO_CURRENTLY_PUTTING

    static bool buffered(const std::FILE* stream) noexcept {
        return (stream->_flags & unbuffered_flag) == 0;
    }

    // True unless the stream took wide output, and with it refuses bytes.
    static bool byte_oriented(const std::FILE* stream) noexcept { return stream->_mode <= 0; }

    // The free room of a fully buffered, byte-oriented stream that is writing, as putc_unlocked
    // finds it; false when there is none to be had that way (a stream not yet written to, say).
    static bool free_room(const std::FILE* stream, char*& begin, char*& end) noexcept {
        if ((stream->_flags & (unbuffered_flag | line_buffered_flag | putting_flag)) !=
                putting_flag ||
            stream->_mode >= 0 || stream->_IO_write_ptr == nullptr ||
            stream->_IO_write_ptr >= stream->_IO_write_end) {
            return false;
        }
        begin = stream->_IO_write_ptr;
        end = stream->_IO_write_end;
        return true;
    }

    // True when a thread holding the stream may put bytes into its free room itself and hand
    // them over with commit(). ThreadSanitizer would take such stores for races with the C
    // library's, so not under it.
    static constexpr bool stores_allowed = !HLOG_THREAD_SANITIZER;

    // Bytes put into the free room up to `next` are the stream's.
    static void commit(std::FILE* stream, char* next) noexcept { stream->_IO_write_ptr = next; }

    // True when the stream holds bytes not yet given to the operating system before `at`.
    static bool pending_before(const std::FILE* stream, const char* at) noexcept {
        return stream->_IO_write_base < at;
    }

    // The bytes kept for the next flush, [_IO_write_base, _IO_write_ptr), and the descriptor
    // they go to. Plain reads and stores of the fields: no lock, no call into the C library,
    // so a signal handler may use them.
    static int descriptor(const std::FILE* stream) noexcept { return stream->_fileno; }

    static const char* pending(const std::FILE* stream) noexcept { return stream->_IO_write_base; }

    static std::size_t pending_size(const std::FILE* stream) noexcept {
        const char* const begin = stream->_IO_write_base;
        const char* const end = stream->_IO_write_ptr;
        return begin != nullptr && end > begin ? static_cast<std::size_t>(end - begin) : 0;
    }

    // Marks the first `size` pending bytes written, by moving the start of the pending ones
    // past them: the state glibc makes itself when a stream turns from reading to writing in
    // the middle of its buffer, the read pointers at the write start so that the next flush
    // does not seek. _IO_write_ptr is left alone: a copy into the buffer that a signal cut
    // into stores it when it resumes, and the bytes it adds are still pending then.
    static void mark_written(std::FILE* stream, std::size_t size) noexcept {
        char* const start = stream->_IO_write_base + size;
        stream->_IO_write_base = start;
        stream->_IO_read_base = start;
        stream->_IO_read_ptr = start;
        stream->_IO_read_end = start;
        if (stream->_offset >= 0) {
            stream->_offset += static_cast<decltype(stream->_offset)>(size);
        }
    }

    // Where the next byte put into the stream goes.
    static char* write_mark(const std::FILE* stream) noexcept { return stream->_IO_write_ptr; }

    // True when bytes may go to the stream's descriptor past the C library, after its pending
    // ones, as its own flush would send them: a byte stream on a descriptor, with no read to
    // undo first (which would need a seek), and stores into the FILE allowed.
    static bool writes_around(const std::FILE* stream) noexcept {
        return stores_allowed && stream->_fileno >= 0 && stream->_mode <= 0 &&
               (stream->_flags & line_buffered_flag) == 0 &&
               stream->_IO_read_end == stream->_IO_write_base;
    }

    // True when the kernel takes a write to the stream's descriptor whole, whatever signal
    // comes while it is under way: a regular file, or a device that is no terminal (/dev/null).
    // A pipe, a socket or a terminal may take part of a long write when a signal comes, and a
    // handler's line written then would land inside the line cut. Asked of the system at most
    // once a second, or when the stream has another descriptor.
    static bool takes_writes_whole(const std::FILE* stream) noexcept {
        static std::atomic<unsigned long long> asked{0};
        const int fd = stream->_fileno;
        const auto second = static_cast<unsigned long long>(std::time(nullptr));
        // The second, the descriptor and the answer in one word, so that no reader finds
        // one's answer with another's descriptor.
        const unsigned long long key =
            (second << 24) | ((static_cast<unsigned long long>(fd) & 0x7fffff) << 1);
        const unsigned long long known = asked.load(std::memory_order_relaxed);
        if ((known | 1) == (key | 1)) {
            return (known & 1) != 0;
        }
        const int caller_errno = errno;
        struct stat status {};
        const bool whole = fd >= 0 && fstat(fd, &status) == 0 &&
                           (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) ||
                            (S_ISCHR(status.st_mode) && isatty(fd) == 0));
        errno = caller_errno;
        asked.store(key | (whole ? 1 : 0), std::memory_order_relaxed);
        return whole;
    }

    // Writes the stream's pending bytes and then `pieces` to its descriptor with writev, in as
    // few calls as it takes, going on after a signal or a partial write, and leaves the buffer
    // empty, as a flush does. The pieces may lie in the buffer's free room. The pending bytes
    // count as written as they go, so that a cancellation in a later call does not write them
    // twice. An error marks the stream as a failed fwrite does, and the rest is dropped, as
    // glibc drops a buffer it could not write. Returns the bytes written.
    static std::size_t write_around(std::FILE* stream, const out_piece* pieces, int count) {
        // A fork from another thread meanwhile leaves the child the FILE half rearranged, with
        // a flush that would seek or write nothing: the child empties it (see after_fork).
        around.store(stream, std::memory_order_seq_cst);
        iovec parts[max_pieces + 1];
        int used = 0;
        std::size_t pending = pending_size(stream);
        if (pending != 0) {
            parts[used++] = {stream->_IO_write_base, pending};
        }
        for (int i = 0; i < count && used <= max_pieces; ++i) {
            if (pieces[i].size == 0) {
                continue;
            }
            char* const data = const_cast<char*>(pieces[i].data);
            if (used != 0 &&
                static_cast<char*>(parts[used - 1].iov_base) + parts[used - 1].iov_len == data) {
                parts[used - 1].iov_len += pieces[i].size;  // the line's start after the pending
            } else {
                parts[used++] = {data, pieces[i].size};
            }
        }
        std::size_t done = 0;
        for (int first = 0; first < used;) {
            // A cancellation point, as printf's write is.
            const ssize_t wrote = ::writev(stream->_fileno, parts + first, used - first);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                stream->_flags |= error_flag;
                break;
            }
            auto left = static_cast<std::size_t>(wrote);
            done += left;
            const std::size_t own = left < pending ? left : pending;
            if (own != 0) {
                mark_written(stream, own);
                pending -= own;
            }
            moved_on(stream, left - own);
            while (left != 0) {
                if (parts[first].iov_len <= left) {
                    left -= parts[first].iov_len;
                    ++first;
                } else {
                    parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                    parts[first].iov_len -= left;
                    left = 0;
                }
            }
        }
        empty_buffer(stream);
        around.store(nullptr, std::memory_order_release);
        return done;
    }

    // In a child after fork(): a stream another thread was writing around holds that thread's
    // bytes, its to write, and pointers caught between two states; the child starts it empty.
    static void after_fork() noexcept {
        std::FILE* const stream = around.load(std::memory_order_relaxed);
        if (stream != nullptr) {
            around.store(nullptr, std::memory_order_relaxed);
            empty_buffer(stream);
            stream->_offset = -1;
        }
    }

    // The most pieces one writev is given.
    static constexpr int max_pieces = 16;

private:
    // The stream write_around is writing, while it does.
    static inline std::atomic<std::FILE*> around{nullptr};

    static constexpr int error_flag = 0x0020;      // _IO_ERR_SEEN
    static constexpr int appending_flag = 0x1000;  // _IO_IS_APPENDING

    // `size` bytes written past the buffer: the stream's idea of its file position follows, as
    // glibc's own write keeps it (a stream opened for appending has none).
    static void moved_on(std::FILE* stream, std::size_t size) noexcept {
        if ((stream->_flags & appending_flag) != 0) {
            stream->_offset = -1;
        } else if (stream->_offset >= 0) {
            stream->_offset += static_cast<decltype(stream->_offset)>(size);
        }
    }

    // The buffer as a flush leaves it: nothing pending, all of it free.
    static void empty_buffer(std::FILE* stream) noexcept {
        char* const base = stream->_IO_buf_base;
        if (base == nullptr) {
            return;
        }
        stream->_IO_read_base = base;
        stream->_IO_read_ptr = base;
        stream->_IO_read_end = base;
        stream->_IO_write_base = base;
        stream->_IO_write_ptr = base;
        // As glibc's own write leaves it: no room at all where every write goes out at once.
        stream->_IO_write_end =
            (stream->_flags & (unbuffered_flag | line_buffered_flag)) != 0 && stream->_mode <= 0
                ? base
                : stream->_IO_buf_end;
    }

public:
    // Takes a line cut short back out of the buffer: the bytes from `mark` on, or, with no
    // mark, those after the buffer's last newline. False when the line's start has gone to
    // the operating system already, and what is left of it stays in the buffer.
    static bool take_back(std::FILE* stream, char* mark) noexcept {
        char* const start = stream->_IO_write_base;
        char* const end = stream->_IO_write_ptr;
        if (start == nullptr || end == nullptr || end <= start || end[-1] == '\n') {
            return true;
        }
        for (char* at = end; mark == nullptr && at > start; --at) {
            if (at[-1] == '\n') {
                mark = at;
            }
        }
        if (mark != nullptr && mark >= start && mark <= end) {
            stream->_IO_write_ptr = mark;
            return true;
        }
        return false;
    }

    // Takes out of the buffer everything put in from `mark` on, whole lines or part of one;
    // false when `mark` is not in the buffer any more (the bytes have gone to the operating
    // system), and the buffer is left as it is.
    static bool cut_from(std::FILE* stream, char* mark) noexcept {
        char* const start = stream->_IO_write_base;
        char* const end = stream->_IO_write_ptr;
        if (mark == nullptr || start == nullptr || mark < start || mark > end) {
            return false;
        }
        stream->_IO_write_ptr = mark;
        return true;
    }

    // Puts `size` bytes into the buffer of a byte-oriented stream if its room holds them
    // without a write (which could block the thread for good); false when it does not.
    static bool put_in_room(std::FILE* stream, const char* text, std::size_t size) noexcept {
        char* const end = stream->_IO_write_ptr;
        if (end == nullptr || stream->_mode >= 0 ||
            stream->_IO_write_end - end < static_cast<std::ptrdiff_t>(size)) {
            return false;
        }
        std::memcpy(end, text, size);
        stream->_IO_write_ptr = end + size;
        return true;
    }
};
using stdio_file = glibc_file;
#else
struct portable_file {
    static bool buffered(const std::FILE*) noexcept { return false; }
    static bool free_room(const std::FILE*, char*&, char*&) noexcept { return false; }
    static constexpr bool stores_allowed = false;
    static void commit(std::FILE*, char*) noexcept {}
    static bool pending_before(const std::FILE*, const char*) noexcept { return false; }
    static char* write_mark(const std::FILE*) noexcept { return nullptr; }
    // The buffer cannot be seen: a line cut short stays as it is, as printf's would.
    static bool take_back(std::FILE*, char*) noexcept { return true; }
    static bool cut_from(std::FILE*, char*) noexcept { return false; }
    static bool put_in_room(std::FILE*, const char*, std::size_t) noexcept { return false; }
    // Nothing goes past the C library where its buffer cannot be seen.
    static bool writes_around(const std::FILE*) noexcept { return false; }
    static bool takes_writes_whole(const std::FILE*) noexcept { return false; }
    static std::size_t write_around(std::FILE*, const out_piece*, int) noexcept { return 0; }
    static void after_fork() noexcept {}
    static constexpr int max_pieces = 16;
};
using stdio_file = portable_file;
#endif

// Writes `size` bytes to standard output's descriptor, past the stream and its buffer, with
// nothing but write(2): async-signal-safe, and one write for as much as a pipe takes at once.
// glibc's stdout may have been given another descriptor (freopen); elsewhere it is taken to
// be 1, since asking for the descriptor may take the stream's lock there.
inline void write_to_descriptor(std::FILE* stream, const char* text, std::size_t size) {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    (void)stream;
    while (size > 0) {
        const unsigned chunk = size > 0x40000000U ? 0x40000000U : static_cast<unsigned>(size);
        const int wrote = _write(1, text, chunk);
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
#else
#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC
    const int fd = glibc_file::descriptor(stream);
#else
    (void)stream;
    const int fd = STDOUT_FILENO;
#endif
    while (size > 0) {
        const ssize_t wrote = ::write(fd, text, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
#endif
}

// True while the process has one thread, so nothing can write to stdout alongside.
inline bool single_threaded() noexcept {
#if HLOG_HAS_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

}  // namespace hlog_detail
