// A program whose threads meet on standard output, run by the contention tests as a child with
// its standard output a file. The first argument picks what it does:
//
//   behind-printf <writers> <hold-ms>
//       a thread holds stdout for <hold-ms> in a printf of the program's own (flockfile, the
//       printf, a sleep, funlockfile); meanwhile <writers> threads log, one line each, so their
//       lines wait behind it. Writes to descriptor 3, in microseconds, how long after the
//       stream was let go the slowest writer's call returned, and how long before it the
//       earliest did (negative: it returned before): "after <us> before <us>".
//   printf-storm <writers> <holders> <lines>
//       <writers> threads log <lines> lines each while <holders> threads take stdout in turn
//       for a printf and a pause of up to 50 us, over and over, until the writers are done.
#include <pthread.h>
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

using steady = std::chrono::steady_clock;

long long micros_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

int behind_printf(int writers, int hold_ms) {
    (void)hlog::getLogger();
    std::atomic<bool> held{false};
    steady::time_point released;
    std::thread holder([&] {
        flockfile(stdout);
        std::printf("printf holding stdout\n");
        held.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        released = steady::now();
        funlockfile(stdout);
    });
    while (!held.load()) {
        std::this_thread::yield();
    }
    std::vector<steady::time_point> returned(static_cast<std::size_t>(writers));
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w) {
        pool.emplace_back([w, &returned] {
            hlog::getLogger()->WRITE_LOG(w % 2 == 0 ? hlog_level::HLOG_INFO : hlog_level::HLOG_ERR,
                                         "writer %d behind printf", w);
            returned[static_cast<std::size_t>(w)] = steady::now();
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    holder.join();
    long long slowest = 0;
    long long earliest = 0;
    for (const steady::time_point& at : returned) {
        slowest = std::max(slowest, micros_between(released, at));
        earliest = std::max(earliest, micros_between(at, released));
    }
    std::fflush(stdout);
    dprintf(3, "after %lld before %lld\n", slowest, earliest);
    return 0;
}

int printf_storm(int writers, int holders, int lines) {
    (void)hlog::getLogger();
    std::atomic<int> writing{writers};
    std::vector<std::thread> pool;
    for (int h = 0; h < holders; ++h) {
        pool.emplace_back([h, &writing] {
            for (int n = 0; writing.load() > 0; ++n) {
                flockfile(stdout);
                std::printf("printf %d #%d\n", h, n);
                const auto until = steady::now() + std::chrono::microseconds((n * 7 + h) % 50);
                while (steady::now() < until) {
                }
                funlockfile(stdout);
                std::this_thread::sleep_for(std::chrono::microseconds(n % 3 == 0 ? 100 : 0));
            }
        });
    }
    for (int w = 0; w < writers; ++w) {
        pool.emplace_back([w, lines, &writing] {
            for (int seq = 0; seq < lines; ++seq) {
                hlog::getLogger()->WRITE_LOG(
                    seq % 5 == 4 ? hlog_level::HLOG_ERR : hlog_level::HLOG_INFO, "w%02d #%06d", w,
                    seq);
            }
            writing.fetch_sub(1);
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "behind-printf") {
        return behind_printf(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (a.size() == 4 && a[0] == "printf-storm") {
        return printf_storm(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "contention_child: unknown mode or arguments\n");
    return 64;
}
