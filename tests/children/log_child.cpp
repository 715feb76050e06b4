// A program that logs the way the delivery and caller-state tests need, run by them as a child
// with its standard output a file or a pipe. The first argument picks what it does:
//
//   crash <abort|segv|sigkill|exit>      INFO, WARNING and ERROR lines, then that ending
//   startup <lines>                      the lines, then a long sleep
//   steady <per-second> <seconds>        lines at that rate, each carrying its CLOCK_MONOTONIC time
//   burst <none|line|default> <tag> <threads> <lines>
//                                        each thread writes its lines as fast as it can, messages
//                                        of a few hundred bytes; "none"/"line" set _IONBF/_IOLBF
//   paced <none|line|default> <lines>    one line for each byte read from standard input
//   errno <zone> <other-zone>            "open: %m" with errno = EACCES after time-zone changes;
//                                        the exit status counts the calls that changed errno
//   cancel <waiters> <writer|waiter> <log|printf>
//                                        a writer (hlog's or printf) blocks on a full pipe,
//                                        threads log behind it; cancels the writer or the last
//                                        waiter, writes "ready" to descriptor 3, then logs and
//                                        prints again
//   wide <threads> <lines>               logs to a wide-oriented stdout, then one wide line
//   flat <threads> <milliseconds>        INFO lines as fast as the threads can for that long
//   unwind <async-cancel|signal-exit> <threads>
//                                        threads log flat out and are ended inside WRITE_LOG: by
//                                        an asynchronous cancel, or by a signal whose handler
//                                        calls pthread_exit while they wait behind a writer
//                                        blocked on a full pipe; writes "ready" to descriptor 3,
//                                        then the main thread logs and prints again
//   exit-storm <rounds>                  a new thread logs flat out (300 lines at most) and,
//                                        0-49 us after it began, a signal's handler ends it
//                                        with pthread_exit, round after round in four lanes
//                                        at once, while another thread logs throughout;
//                                        then the main thread logs and prints, and writes to
//                                        descriptor 3 how many were ended while logging
//   fault-jump <log|printf> <threads> <faults>
//                                        a thread's line reads a %s from a page it may not read,
//                                        and the SIGSEGV handler jumps back out of the call,
//                                        <faults> times, each followed by a line of its own,
//                                        while <threads> threads write 2,000 lines each; 300
//                                        lines go before the first; with hlog or with printf
//   formats                              formats a program may be handed: a null one, looked up
//                                        and not found, and a %n in a format in writable memory
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "hlog.hpp"

namespace {

hlog* logger() {
    return hlog::getLogger();
}

int number(const char* text) {
    return std::atoi(text);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A store through null the compiler can neither prove null nor drop (both the pointer and what
// it points at are volatile), so it stays a real access and raises SIGSEGV;
// kept out of the sanitizers' checks, which would report it before the signal.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("address", "undefined")))
#endif
void store_through_null() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

int crash(const std::string& how) {
    logger()->WRITE_LOG(hlog_level::HLOG_INFO, "last words 1");
    logger()->WRITE_LOG(hlog_level::HLOG_WARN, "last words 2");
    logger()->WRITE_LOG(hlog_level::HLOG_ERR, "last words 3");
    if (how == "abort") {
        std::abort();
    } else if (how == "segv") {
        store_through_null();
    } else if (how == "sigkill") {
        kill(getpid(), SIGKILL);
    } else if (how == "exit") {
        _exit(3);
    }
    sleep_ms(5000);
    return 100;
}

int startup(int lines) {
    for (int i = 0; i < lines; ++i) {
        logger()->WRITE_LOG(hlog_level::HLOG_INFO, "starting, step %d", i);
    }
    sleep_ms(60000);
    return 0;
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int steady(int per_second, int seconds) {
    const auto period = std::chrono::nanoseconds(1000000000LL / per_second);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < per_second * seconds; ++i) {
        std::this_thread::sleep_until(next);
        logger()->WRITE_LOG(hlog_level::HLOG_INFO, "steady #%d at %lld", i, monotonic_ns());
        next += period;
    }
    return 0;
}

void set_buffering(const std::string& mode) {
    if (mode == "none") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else if (mode == "line") {
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
}

// Filler length of line `seq` of writer `tag`: a few hundred bytes up to about 1.7 KiB, so
// every line stays within one atomic pipe write.
int burst_filler(int tag, int seq) {
    return 200 + (seq * 131 + tag * 17) % 1500;
}

const hlog_level kBurstLevels[] = {hlog_level::HLOG_INFO, hlog_level::HLOG_WARN,
                                   hlog_level::HLOG_ERR};

int burst(const std::string& mode, int tag, int threads, int lines) {
    set_buffering(mode);
    // Writer ids are tag * 100 + thread; the filler's letter names the process.
    const std::string filler(2000, static_cast<char>('a' + tag % 26));
    auto body = [&](int writer) {
        for (int seq = 0; seq < lines; ++seq) {
            logger()->WRITE_LOG(kBurstLevels[seq % 3], "w%d #%d %.*s", writer, seq,
                                burst_filler(writer, seq), filler.c_str());
        }
    };
    if (threads <= 1) {
        body(tag * 100);
        return 0;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(body, tag * 100 + t);
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return 0;
}

int paced(const std::string& mode, int lines) {
    set_buffering(mode);
    char go = 0;
    for (int i = 0; i < lines && read(STDIN_FILENO, &go, 1) == 1; ++i) {
        logger()->WRITE_LOG(hlog_level::HLOG_INFO, "paced #%d", i);
    }
    while (read(STDIN_FILENO, &go, 1) == 1) {
    }
    return 0;
}

int errno_changes = 0;

void expect_eacces(const char* after) {
    if (errno != EACCES) {
        const char* zone = std::getenv("TZ");
        std::fprintf(stderr, "TZ=%s: errno after %s: %d (%s), not EACCES\n",
                     zone != nullptr ? zone : "(unset)", after, errno, std::strerror(errno));
        ++errno_changes;
    }
}

// The prefix is rebuilt the first time a thread logs and when the second changes; a new zone
// makes that rebuild read the zone again. Each call below is such a rebuild.
void log_with_eacces(int round) {
    errno = EACCES;
    hlog* log = hlog::getLogger();
    expect_eacces("getLogger");
    errno = EACCES;
#pragma GCC diagnostic push
    // %m is glibc's, and -Wpedantic holds formats to ISO C.
#pragma GCC diagnostic ignored "-Wformat"
    log->WRITE_LOG(hlog_level::HLOG_ERR, "open: %m (round %d)", round);
#pragma GCC diagnostic pop
    expect_eacces("WRITE_LOG");
}

void use_zone(const char* zone) {
    if (std::strcmp(zone, "-") != 0) {
        setenv("TZ", zone, 1);
    }
}

int errno_mode(const char* zone, const char* other) {
    use_zone(zone);
    log_with_eacces(0);  // the process's first getLogger and its first line
    use_zone(other);
    std::thread(log_with_eacces, 1).join();
    use_zone(zone);
    std::thread(log_with_eacces, 2).join();
    // A second boundary rebuilds the prefix of a thread that has logged before.
    use_zone(other);
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) {
        sleep_ms(5);
    }
    log_with_eacces(3);
    std::fflush(stdout);
    return errno_changes;
}

std::atomic<long> written{0};
std::atomic<bool> stop_writing{false};
bool holder_is_printf = false;

// Fills the pipe until it blocks, with hlog's lines or, as a program's own output, printf's.
void* write_until_stopped(void*) {
    const std::string filler(400, 'f');
    while (!stop_writing.load()) {
        if (holder_is_printf) {
            std::printf("printf filling the pipe %ld %s\n", written.load(), filler.c_str());
        } else {
            logger()->WRITE_LOG(hlog_level::HLOG_INFO, "filling the pipe %ld %s", written.load(),
                                filler.c_str());
        }
        written.fetch_add(1);
    }
    return nullptr;
}

// The writer is blocked on a full pipe once its count stops moving.
void wait_until_blocked() {
    long seen = -1;
    for (int still = 0; still < 15;) {
        sleep_ms(20);
        const long now = written.load();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
}

// Lines near the buffer's size, so writing each one goes to the operating system.
void* wait_behind_writer(void* index) {
    const std::string filler(3000, 'w');
    logger()->WRITE_LOG(hlog_level::HLOG_WARN, "%s waiter %d", filler.c_str(),
                        static_cast<int>(reinterpret_cast<std::intptr_t>(index)));
    return nullptr;
}

void* log_after_cancel(void*) {
    for (int i = 0; i < 3; ++i) {
        logger()->WRITE_LOG(hlog_level::HLOG_INFO, "after cancel %d", i);
    }
    std::printf("printf after cancel\n");
    logger()->WRITE_LOG(hlog_level::HLOG_ERR, "after cancel error");
    return nullptr;
}

// `target` is "writer" (the blocked writer) or "waiter" (the last of the waiting threads,
// whose line is published after the others'); `holder` says what the writer writes with.
int cancel_mode(int waiters, const std::string& target, const std::string& holder) {
    holder_is_printf = holder == "printf";
    pthread_t writer;
    pthread_create(&writer, nullptr, write_until_stopped, nullptr);
    wait_until_blocked();
    // One after another, so they wait in a known order.
    std::vector<pthread_t> waiting(static_cast<std::size_t>(waiters));
    for (int i = 0; i < waiters; ++i) {
        pthread_create(&waiting[static_cast<std::size_t>(i)], nullptr, wait_behind_writer,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));
        sleep_ms(50);
    }
    sleep_ms(100);
    if (target == "writer") {
        pthread_cancel(writer);
        pthread_join(writer, nullptr);
    } else {
        pthread_cancel(waiting.back());
        stop_writing.store(true);
    }
    (void)!write(3, "ready\n", 6);
    if (target != "writer") {
        pthread_join(writer, nullptr);
    }
    for (pthread_t& t : waiting) {
        pthread_join(t, nullptr);
    }
    pthread_t after;
    pthread_create(&after, nullptr, log_after_cancel, nullptr);
    pthread_join(after, nullptr);
    std::fflush(stdout);
    return 0;
}

int wide(int threads, int lines) {
    std::fwide(stdout, 1);
    auto body = [lines](int t) {
        for (int i = 0; i < lines; ++i) {
            logger()->WRITE_LOG(i % 2 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO,
                                "narrow line %d from %d", i, t);
        }
    };
    if (threads == 0) {
        body(0);
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back(body, t);
        }
        for (std::thread& t : pool) {
            t.join();
        }
    }
    std::wprintf(L"wide text after %d lines\n", lines);
    return 0;
}

int flat(int threads, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    auto body = [end](int t) {
        for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
            logger()->WRITE_LOG(hlog_level::HLOG_INFO, "flat out %d #%ld", t, i);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        pool.emplace_back(body, t);
    }
    body(0);
    for (std::thread& t : pool) {
        t.join();
    }
    return 0;
}

std::atomic<int> started{0};

void* log_cancellable(void* index) {
    (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    started.fetch_add(1);
    const int t = static_cast<int>(reinterpret_cast<std::intptr_t>(index));
    for (long i = 0;; ++i) {
        logger()->WRITE_LOG(i % 4 == 3 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO,
                            "ended by a cancel %d #%ld", t, i);
    }
    return nullptr;
}

void exit_thread(int) {
    pthread_exit(nullptr);
}

void* log_until_signalled(void* index) {
    started.fetch_add(1);
    const int t = static_cast<int>(reinterpret_cast<std::intptr_t>(index));
    for (long i = 0;; ++i) {
        logger()->WRITE_LOG(hlog_level::HLOG_INFO, "ended by a signal %d #%ld", t, i);
    }
    return nullptr;
}

// Async cancels land wherever the threads happen to be, inside WRITE_LOG nearly always, three
// rounds over. The signalled threads are ended while they wait behind a writer of hlog's
// blocked on the full pipe; "ready" on descriptor 3 tells the test to drain it.
int unwind(const std::string& how, int threads) {
    const bool by_signal = how == "signal-exit";
    std::vector<pthread_t> pool(static_cast<std::size_t>(threads));
    pthread_t writer{};
    if (by_signal) {
        struct sigaction action {};
        action.sa_handler = exit_thread;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        pthread_create(&writer, nullptr, write_until_stopped, nullptr);
        wait_until_blocked();
    } else {
        (void)!write(3, "ready\n", 6);
    }
    for (int round = 0; round < (by_signal ? 1 : 3); ++round) {
        started.store(0);
        for (int t = 0; t < threads; ++t) {
            pthread_create(&pool[static_cast<std::size_t>(t)], nullptr,
                           by_signal ? log_until_signalled : log_cancellable,
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(round * 100 + t)));
        }
        while (started.load() < threads) {
            sleep_ms(1);
        }
        sleep_ms(by_signal ? 100 : 20);
        for (pthread_t& thread : pool) {
            if (by_signal) {
                pthread_kill(thread, SIGUSR1);
            } else {
                pthread_cancel(thread);
            }
            sleep_ms(1);
        }
        if (by_signal) {
            stop_writing.store(true);
            (void)!write(3, "ready\n", 6);
            pthread_join(writer, nullptr);
        }
        for (pthread_t& thread : pool) {
            pthread_join(thread, nullptr);
        }
    }
    logger()->WRITE_LOG(hlog_level::HLOG_INFO, "after the threads");
    std::printf("printf after the threads\n");
    logger()->WRITE_LOG(hlog_level::HLOG_ERR, "error after the threads");
    return 0;
}

// The storm's threads that wrote all their lines before the signal came.
std::atomic<int> ended_late{0};

// Flat out for a few hundred lines, which is longer than the signal takes to come, unless the
// machine is busy; then waits for it, so that a late one does not fill the disk.
void* log_until_ended(void* started_flag) {
    static_cast<std::atomic<int>*>(started_flag)->store(1);
    for (long i = 0; i < 300; ++i) {
        logger()->WRITE_LOG(i % 4 == 3 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO,
                            "ended at any point #%ld", i);
    }
    ended_late.fetch_add(1);
    for (;;) {
        pause();
    }
    return nullptr;
}

void spin_for_us(int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// The signal lands wherever the thread's logging has got to: its first line, the prefix's
// rebuild, the stream taken or waited for, a line half written. Four lanes of rounds at once,
// so that the rounds take less time and the ended threads meet each other too.
int exit_storm(int rounds) {
    // Made first: its creation is getLogger()'s, not a point of WRITE_LOG's.
    (void)logger();
    struct sigaction action {};
    action.sa_handler = exit_thread;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    std::thread alongside([] {
        for (long i = 0; !stop_writing.load(); ++i) {
            logger()->WRITE_LOG(i % 8 == 7 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO,
                                "alongside the storm #%ld", i);
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
    });
    constexpr int lanes = 4;
    std::vector<std::thread> lane_threads;
    for (int lane = 0; lane < lanes; ++lane) {
        lane_threads.emplace_back([lane, rounds] {
            std::atomic<int> lane_started{0};
            for (int round = lane; round < rounds; round += lanes) {
                lane_started.store(0);
                pthread_t thread{};
                pthread_create(&thread, nullptr, log_until_ended, &lane_started);
                while (lane_started.load() == 0) {
                    std::this_thread::yield();
                }
                spin_for_us(round / lanes % 50);
                pthread_kill(thread, SIGUSR2);
                pthread_join(thread, nullptr);
            }
        });
    }
    for (std::thread& lane : lane_threads) {
        lane.join();
    }
    stop_writing.store(true);
    alongside.join();
    logger()->WRITE_LOG(hlog_level::HLOG_INFO, "after the storm");
    std::printf("printf after the storm\n");
    logger()->WRITE_LOG(hlog_level::HLOG_ERR, "error after the storm");
    dprintf(3, "ended while logging %d of %d\n", rounds - ended_late.load(), rounds);
    return 0;
}

thread_local sigjmp_buf fault_exit;

void jump_out_of_fault(int) {
    siglongjmp(fault_exit, 1);
}

// Returns once the handler has jumped back out of the line, with nothing set here since.
void write_faulting_line(bool by_printf, int f, const char* unreadable) {
    if (sigsetjmp(fault_exit, 1) == 0) {
        if (by_printf) {
            std::printf("fault %d reads %s\n", f, unreadable);
        } else {
            logger()->WRITE_LOG(f % 2 == 0 ? hlog_level::HLOG_INFO : hlog_level::HLOG_ERR,
                                "fault %d reads %s", f, unreadable);
        }
    }
}

// A read of the page faults wherever the line has got to: formatted straight into the held
// stream when it is free, on the stack when it is busy.
int fault_jump(const std::string& with, int threads, int faults) {
    const bool by_printf = with == "printf";
    void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    const char* const unreadable = static_cast<const char*>(page);
    struct sigaction action {};
    action.sa_handler = jump_out_of_fault;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, by_printf] {
            for (int seq = 0; seq < 2000; ++seq) {
                if (by_printf) {
                    std::printf("other %d #%d\n", t, seq);
                } else {
                    logger()->WRITE_LOG(seq % 4 == 3 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO,
                                        "other %d #%d", t, seq);
                }
            }
        });
    }
    // More lines than a second's hundred flushes, so that some still wait in the buffer.
    for (int n = 0; n < 300; ++n) {
        if (by_printf) {
            std::printf("before the faults %d\n", n);
        } else {
            logger()->WRITE_LOG(hlog_level::HLOG_INFO, "before the faults %d", n);
        }
    }
    for (int f = 0; f < faults; ++f) {
        write_faulting_line(by_printf, f, unreadable);
        if (by_printf) {
            std::printf("after fault %d\n", f);
        } else {
            logger()->WRITE_LOG(hlog_level::HLOG_INFO, "after fault %d", f);
        }
    }
    for (std::thread& t : pool) {
        t.join();
    }
    if (by_printf) {
        std::printf("done\n");
    } else {
        logger()->WRITE_LOG(hlog_level::HLOG_INFO, "done");
    }
    return 0;
}

// A null format and a %n in a writable format, each of which printf fails on, stores through,
// or (under _FORTIFY_SOURCE=2) ends the process for; the last line says whether %n stored.
int formats() {
    const char* volatile missing = nullptr;  // a format looked up at run time, not found
    // What a format from outside with no arguments draws a warning for, on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    logger()->WRITE_LOG(hlog_level::HLOG_WARN, missing);
#pragma GCC diagnostic pop
    char writable[] = "count%n here";
    int count = 12345;
    logger()->WRITE_LOG(hlog_level::HLOG_WARN, writable, &count);
    logger()->WRITE_LOG(hlog_level::HLOG_WARN, "count after %%n: %d", count);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    const std::string mode = a.empty() ? "" : a[0];
    if (mode == "crash" && a.size() == 2) {
        return crash(a[1]);
    }
    if (mode == "startup" && a.size() == 2) {
        return startup(number(argv[2]));
    }
    if (mode == "steady" && a.size() == 3) {
        return steady(number(argv[2]), number(argv[3]));
    }
    if (mode == "burst" && a.size() == 5) {
        return burst(a[1], number(argv[3]), number(argv[4]), number(argv[5]));
    }
    if (mode == "paced" && a.size() == 3) {
        return paced(a[1], number(argv[3]));
    }
    if (mode == "errno" && a.size() == 3) {
        return errno_mode(argv[2], argv[3]);
    }
    if (mode == "cancel" && a.size() == 4) {
        return cancel_mode(number(argv[2]), a[2], a[3]);
    }
    if (mode == "wide" && a.size() == 3) {
        return wide(number(argv[2]), number(argv[3]));
    }
    if (mode == "flat" && a.size() == 3) {
        return flat(number(argv[2]), number(argv[3]));
    }
    if (mode == "unwind" && a.size() == 3) {
        return unwind(a[1], number(argv[3]));
    }
    if (mode == "exit-storm" && a.size() == 2) {
        return exit_storm(number(argv[2]));
    }
    if (mode == "fault-jump" && a.size() == 4) {
        return fault_jump(a[1], number(argv[3]), number(argv[4]));
    }
    if (mode == "formats" && a.size() == 1) {
        return formats();
    }
    std::fprintf(stderr, "log_child: unknown mode or arguments\n");
    return 64;
}
