// A program whose signal handler logs, run by the signal tests as a child with its standard
// output a file or a pipe. The first argument picks what it does:
//
//   storm <workers> <milliseconds> <signals-per-second>
//       the workers log "worker W line N" flat out while another thread interrupts them with
//       SIGUSR1 at that rate, round the workers in turn; the handler logs "handler K of worker W".
//       At the end it writes "handled K" (the handler lines logged) to descriptor 3.
//   exit
//       one worker logs INFO lines flat out (most wait in the buffer); a SIGUSR1 handler logs
//       "handler error before _exit" as an ERROR and calls _exit(3).
//   long <lines> <bytes> <microseconds> [alone|beside|beside-line-buffered]
//       the main thread logs `lines` lines "long N " and `bytes` of 'x' while a SIGALRM every
//       so many microseconds runs a handler that logs "handler K"; then writes "handled K" to
//       descriptor 3. With `beside`, the signal goes to a second thread instead, which logs
//       "beside N" flat out meanwhile, so that the handler mostly interrupts its WRITE_LOG
//       while the main thread's long line is being written; `beside-line-buffered` also makes
//       stdout line-buffered first, so that the long lines go through the stream in pieces.
//   zone <milliseconds>
//       the main thread reads the local time, by localtime_r and by Htime, over and over, while
//       SIGALRM comes every 100 us and its handler logs "alarm K", so that the lines whose
//       prefix is made anew, the first of each second, come from a handler that interrupted a
//       reading of the zone. It logs "reading the zone" first, and at the end writes "handled K"
//       to descriptor 3.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "hlog.hpp"

namespace {

std::atomic<int> handled{0};
thread_local int worker_index = -1;

void log_from_handler(int) {
    const int k = handled.fetch_add(1);
    hlog::getLogger()->WRITE_LOG(k % 5 == 0 ? hlog_level::HLOG_ERR : hlog_level::HLOG_WARN,
                                 "handler %d of worker %d", k, worker_index);
}

void exit_from_handler(int) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_ERR, "handler error before _exit");
    _exit(3);
}

void log_short_line(int) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "handler %d", handled.fetch_add(1));
}

void install(void (*handler)(int), int number = SIGUSR1) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

int long_lines(int lines, std::size_t bytes, int micros, const std::string& where) {
    const std::string run(bytes, 'x');
    if (where == "beside-line-buffered") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    install(log_short_line, SIGALRM);
    std::atomic<bool> done{false};
    std::thread beside;
    if (where != "alone") {
        beside = std::thread([&done] {
            for (int n = 0; !done.load(std::memory_order_relaxed); ++n) {
                hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "beside %d", n);
            }
        });
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    }
    itimerval every{{0, micros}, {0, micros}};
    setitimer(ITIMER_REAL, &every, nullptr);
    for (int n = 0; n < lines; ++n) {
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "long %d %s", n, run.c_str());
    }
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    done.store(true, std::memory_order_relaxed);
    if (beside.joinable()) {
        beside.join();
    }
    std::fflush(stdout);
    dprintf(3, "handled %d\n", handled.load());
    return 0;
}

int storm(int workers, int milliseconds, int rate) {
    install(log_from_handler);
    std::atomic<bool> stop{false};
    std::vector<pthread_t> ids(static_cast<std::size_t>(workers));
    std::vector<std::thread> pool;
    std::atomic<int> started{0};
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            worker_index = w;
            ids[static_cast<std::size_t>(w)] = pthread_self();
            for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                hlog::getLogger()->WRITE_LOG(
                    n % 50 == 0 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO, "worker %d line %d",
                    w, n);
                // Counted once its first line is written, as a program writes at start:
                // stdout's buffer is allocated by its first write, which a handler must not
                // make.
                if (n == 0) {
                    started.fetch_add(1);
                }
            }
        });
    }
    while (started.load() != workers) {
        std::this_thread::yield();
    }
    const auto gap = std::chrono::microseconds(1000000 / rate);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (int sent = 0; std::chrono::steady_clock::now() < end; ++sent) {
        pthread_kill(ids[static_cast<std::size_t>(sent % workers)], SIGUSR1);
        std::this_thread::sleep_for(gap);
    }
    stop.store(true);
    for (std::thread& t : pool) {
        t.join();
    }
    std::fflush(stdout);
    dprintf(3, "handled %d\n", handled.load());
    return 0;
}

int exit_mode() {
    install(exit_from_handler);
    std::thread worker([] {
        for (int n = 0;; ++n) {
            hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "filler %d", n);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(worker.native_handle(), SIGUSR1);
    worker.join();
    return 0;
}

void log_alarm(int) {
    const int k = handled.fetch_add(1);
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "alarm %d", k);
}

int zone_mode(int milliseconds) {
    // A first line before any handler's, as a program writes at start: stdout's buffer is
    // allocated by its first write, which a handler must not make.
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "reading the zone");
    struct sigaction action {};
    action.sa_handler = log_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every_100_us{{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every_100_us, nullptr);
    Htime reader;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    long long sum = 0;
    for (std::time_t t = std::time(nullptr); std::chrono::steady_clock::now() < end; ++t) {
        std::tm local{};
        if (localtime_r(&t, &local) != nullptr) {
            sum += local.tm_hour;
        }
        if (t % 16 == 0) {
            sum += static_cast<long long>(reader.get_local_time_now().size());
        }
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::fflush(stdout);
    dprintf(3, "handled %d\n", handled.load());
    return sum >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Created before any handler can run: making the logger takes a lock and allocates, which
    // a handler must not do.
    (void)hlog::getLogger();
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "storm") {
        return storm(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (a.size() == 1 && a[0] == "exit") {
        return exit_mode();
    }
    if ((a.size() == 4 || a.size() == 5) && a[0] == "long") {
        return long_lines(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                          std::atoi(argv[4]), a.size() == 5 ? a[4] : "alone");
    }
    if (a.size() == 2 && a[0] == "zone") {
        return zone_mode(std::atoi(argv[2]));
    }
    std::fprintf(stderr, "signal_child: unknown mode or arguments\n");
    return 64;
}
