// A program that logs and then dies, run by the crash tests as a child with its standard output
// a file or a pipe. The first argument picks what it does:
//
//   flat <threads> <death> <call|nocall>
//       threads log INFO lines as fast as they can, each noting in the shared page mapped from
//       descriptor 3 (a long for each) how many of its WRITE_LOG calls have returned; then main
//       dies by <death>: abort, segv, term (SIGTERM to the process), terminate (an uncaught
//       exception) or quick_exit (status 3). With 1 thread, main itself logs and then dies. "call"
//       calls hlog::flush_on_crash() first thing in main.
//   chain <case>
//       installs a handler of the program's own, then calls flush_on_crash(), logs lines and
//       takes the signal; the handler writes "handler ran" to descriptor 3. Cases:
//         segv_siginfo_exit       SA_SIGINFO handler for SIGSEGV that calls exit(42)
//         segv_plain_resethand    plain SA_RESETHAND handler for SIGSEGV that returns
//         term_flag_returns       plain SIGTERM handler that sets a flag and returns; another
//                                 thread then logs, and main returns 0
//   dispositions <call|nocall>
//       reads every signal's disposition before and after logging from several threads (with
//       "call", after SIGTERM is ignored and flush_on_crash() called from four threads at
//       once, and once more); exits 0 when they are as they should be, else 1, naming the
//       signals on standard error.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hlog.hpp"
#include "hlog_platform_crash.hpp"

namespace {

constexpr int kMaxThreads = 8;
// The test reads the counts as plain longs.
static_assert(sizeof(std::atomic<long>) == sizeof(long), "a count is a long");

// A store through null the compiler can neither prove null nor drop, kept out of the
// sanitizers' checks, which would report it before the signal.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("address", "undefined")))
#endif
void store_through_null() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// The filler each thread's lines carry, of a length of its own, so a line cut into by another
// shows.
std::string filler_of(int thread) {
    return std::string(static_cast<std::size_t>(40 + 7 * thread), static_cast<char>('a' + thread));
}

void log_line(int thread, long seq, const std::string& filler) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "t%d #%ld %s", thread, seq, filler.c_str());
}

[[noreturn]] void die(const std::string& how) {
    if (how == "abort") {
        std::abort();
    }
    if (how == "segv") {
        store_through_null();
    } else if (how == "term") {
        kill(getpid(), SIGTERM);
    } else if (how == "terminate") {
        throw std::runtime_error("nobody catches this");
    } else if (how == "quick_exit") {
        std::quick_exit(3);
    }
    for (;;) {
        pause();
    }
}

int flat(int threads, const std::string& how, bool call) {
    if (call) {
        hlog::flush_on_crash();
    }
    void* const page = ftruncate(3, 4096) == 0
                           ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0)
                           : MAP_FAILED;
    if (threads < 1 || threads > kMaxThreads || page == MAP_FAILED) {
        std::fprintf(stderr, "crash_child: bad thread count or no shared page on descriptor 3\n");
        return 64;
    }
    std::atomic<long>* const returned = static_cast<std::atomic<long>*>(page);
    for (int t = 0; t < kMaxThreads; ++t) {
        new (&returned[t]) std::atomic<long>(0);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (threads == 1) {
        const std::string filler = filler_of(0);
        for (long seq = 0; std::chrono::steady_clock::now() < until; ++seq) {
            log_line(0, seq, filler);
            returned[0].store(seq + 1, std::memory_order_release);
        }
        die(how);
    }
    for (int t = 0; t < threads; ++t) {
        std::thread([t, returned] {
            const std::string filler = filler_of(t);
            for (long seq = 0;; ++seq) {
                log_line(t, seq, filler);
                returned[t].store(seq + 1, std::memory_order_release);
            }
        }).detach();
    }
    // The 20 ms start once every thread has had a line in: with one write a line (where every
    // line is flushed) a thread can wait long for the stream.
    const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int t = 0; t < threads && std::chrono::steady_clock::now() < started_by;) {
        if (returned[t].load(std::memory_order_acquire) > 0) {
            ++t;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::this_thread::sleep_until(until);
    die(how);
}

void say_handler_ran() {
    static const char text[] = "handler ran\n";
    (void)!write(3, text, sizeof text - 1);
}

void on_segv_siginfo(int number, siginfo_t* info, void*) {
    if (number == SIGSEGV && info->si_signo == SIGSEGV && info->si_addr == nullptr) {
        say_handler_ran();
    }
    // exit() flushes stdout again: lines already written must not come out twice.
    std::exit(42);
}

void on_segv_plain(int number) {
    if (number == SIGSEGV) {
        say_handler_ran();
    }
}

volatile sig_atomic_t term_seen = 0;

void on_term(int number) {
    if (number == SIGTERM) {
        say_handler_ran();
        term_seen = 1;
    }
}

int chain(const std::string& which) {
    struct sigaction mine {};
    sigemptyset(&mine.sa_mask);
    int number = SIGSEGV;
    if (which == "segv_siginfo_exit") {
        mine.sa_sigaction = on_segv_siginfo;
        mine.sa_flags = SA_SIGINFO;
    } else if (which == "segv_plain_resethand") {
        mine.sa_handler = on_segv_plain;
        mine.sa_flags = static_cast<int>(SA_RESETHAND);
    } else if (which == "term_flag_returns") {
        mine.sa_handler = on_term;
        number = SIGTERM;
    } else {
        std::fprintf(stderr, "crash_child: unknown chain case\n");
        return 64;
    }
    sigaction(number, &mine, nullptr);
    hlog::flush_on_crash();
    // More lines than the flush budget lets out, so some are in the buffer at the signal.
    const std::string filler = filler_of(0);
    for (long seq = 0; seq < 300; ++seq) {
        log_line(0, seq, filler);
    }
    if (number == SIGSEGV) {
        store_through_null();
        return 100;
    }
    kill(getpid(), SIGTERM);
    if (term_seen == 0) {
        return 101;
    }
    // The program goes on after its handler returned: the stream is free for every thread.
    std::thread([&filler] {
        for (long seq = 300; seq < 600; ++seq) {
            log_line(0, seq, filler);
        }
    }).join();
    return 0;
}

struct disposition {
    void (*handler)(int);
    int flags;
    bool masked[NSIG];
};

std::vector<disposition> read_dispositions() {
    std::vector<disposition> all(NSIG);
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction now {};
        sigaction(number, nullptr, &now);
        disposition& d = all[static_cast<std::size_t>(number)];
        d.handler = now.sa_handler;
        d.flags = now.sa_flags;
        for (int other = 1; other < NSIG; ++other) {
            d.masked[other] = sigismember(&now.sa_mask, other) == 1;
        }
    }
    return all;
}

bool same(const disposition& a, const disposition& b) {
    return a.handler == b.handler && a.flags == b.flags &&
           std::memcmp(a.masked, b.masked, sizeof a.masked) == 0;
}

// Each signal whose disposition differs between `a` and `b` where `expect_change` says it
// should not, or is the same where it says it should change; the count of them.
template <class ExpectChange>
int compare(const std::vector<disposition>& a, const std::vector<disposition>& b, const char* when,
            ExpectChange expect_change) {
    int wrong = 0;
    for (int number = 1; number < NSIG; ++number) {
        const std::size_t at = static_cast<std::size_t>(number);
        if (same(a[at], b[at]) == expect_change(number)) {
            std::fprintf(stderr, "%s: signal %d (%s) %s\n", when, number, strsignal(number),
                         expect_change(number) ? "unchanged" : "changed");
            ++wrong;
        }
    }
    return wrong;
}

void log_from_threads() {
    std::vector<std::thread> pool;
    for (int t = 0; t < 3; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                hlog::getLogger()->WRITE_LOG(i % 2 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO,
                                             "thread %d line %d", t, i);
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

int dispositions(bool call) {
    if (!call) {
        const std::vector<disposition> before = read_dispositions();
        log_from_threads();
        hlog::set_threshold(hlog_level::HLOG_WARN);
        log_from_threads();
        return compare(before, read_dispositions(), "logging without the call",
                       [](int) { return false; }) == 0
                   ? 0
                   : 1;
    }
    signal(SIGTERM, SIG_IGN);
    const std::vector<disposition> before = read_dispositions();
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([] { hlog::flush_on_crash(); });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    const std::vector<disposition> installed = read_dispositions();
    hlog::flush_on_crash();
    log_from_threads();
    const std::vector<disposition> again = read_dispositions();
    const int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    // Where no handler can write the buffer out, none is installed and every line is flushed.
    const bool handled = hlog_detail::death_flush::available;
    int wrong = compare(before, installed, "the first call", [&](int number) {
        for (const int caught : crash_signals) {
            if (number == caught) {
                return handled;
            }
        }
        return false;
    });
    wrong += compare(installed, again, "a second call and logging", [](int) { return false; });
    return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    const std::string mode = a.empty() ? "" : a[0];
    if (mode == "flat" && a.size() == 4) {
        return flat(std::atoi(argv[2]), a[2], a[3] == "call");
    }
    if (mode == "chain" && a.size() == 2) {
        return chain(a[1]);
    }
    if (mode == "dispositions" && a.size() == 2) {
        return dispositions(a[1] == "call");
    }
    std::fprintf(stderr, "crash_child: unknown mode or arguments\n");
    return 64;
}
