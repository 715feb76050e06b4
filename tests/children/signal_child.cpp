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
//   long <lines> <bytes> <microseconds>
//       the main thread logs `lines` lines "long N " and `bytes` of 'x' while a SIGALRM every
//       so many microseconds runs a handler that logs "handler K"; then writes "handled K" to
//       descriptor 3.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

int long_lines(int lines, std::size_t bytes, int micros) {
    const std::string run(bytes, 'x');
    install(log_short_line, SIGALRM);
    itimerval every{{0, micros}, {0, micros}};
    setitimer(ITIMER_REAL, &every, nullptr);
    for (int n = 0; n < lines; ++n) {
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "long %d %s", n, run.c_str());
    }
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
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
            started.fetch_add(1);
            for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                hlog::getLogger()->WRITE_LOG(
                    n % 50 == 0 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO, "worker %d line %d",
                    w, n);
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
    if (a.size() == 4 && a[0] == "long") {
        return long_lines(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                          std::atoi(argv[4]));
    }
    std::fprintf(stderr, "signal_child: unknown mode or arguments\n");
    return 64;
}
