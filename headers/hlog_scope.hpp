#pragma once

// Whether a WRITE_LOG call runs inside another on its own thread, which only a signal handler
// that interrupted that one can make happen. Internal to hlog; include hlog.hpp.

#include <atomic>

#include "hlog_platform.hpp"

namespace hlog_detail {

// Marks this thread as inside WRITE_LOG, from enter() to leave(), around the whole call. A call
// that starts while another is under way on the same thread can only come from a signal
// handler that interrupted that one, whose thread may hold the stream, the zone lock or a
// half-built prefix, or be inside pthread_setcanceltype: such a call must wait for none of
// them, and takes a path with no lock and only async-signal-safe calls. enter() and leave()
// are plain calls, so that WRITE_LOG's own frame has nothing to clean up; a cancellation or a
// pthread_exit that ends the thread inside the call leaves it marked, and any line its last
// destructors log takes that path too.
class write_scope {
public:
    // Whether the call that enters is nested in another.
    static bool enter() noexcept {
        const bool inside_another = depth()++ != 0;
        // Seen by a handler that interrupts this thread from here on.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return inside_another;
    }
    static void leave() noexcept {
#if HLOG_THREAD_SANITIZER
        // ThreadSanitizer holds a signal that came while the thread was in the C library, or
        // asleep in the kernel, until the thread's next atomic operation: one here lets its
        // handler run while the call is still marked, as it would without the sanitizer.
        static std::atomic<int> signals_handled_here{0};
        (void)signals_handled_here.load(std::memory_order_relaxed);
#endif
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --depth();
    }

private:
    static int& depth() noexcept {
        thread_local int calls = 0;
        return calls;
    }
};

}  // namespace hlog_detail
