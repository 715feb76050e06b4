// Long lines, run by the long message tests as a child:
//   long_child <none|default|busy> <bytes per argument>
//       one message longer than INT_MAX bytes: "%s|%s" of two runs of 'a' and 'b', then a
//       short line. "none" makes standard output unbuffered; "busy" has another thread hold it
//       while the line is logged, so the line is not written straight in.
//   long_child sizes <none|default> <threads> <rounds>
//       each thread logs, `rounds` times over, one line of each size in long_sizes.hpp, in an
//       order of its own: "t<T> #<N> " and a run of `size` bytes of the thread's letter.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hlog.hpp"
#include "long_sizes.hpp"

namespace {

int one_huge_line(const std::string& mode, std::size_t size) {
    if (mode == "none") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    const std::string a(size, 'a');
    const std::string b(size, 'b');
    std::thread holder;
    std::atomic<bool> held{false};
    if (mode == "busy") {
        holder = std::thread([&held] {
            flockfile(stdout);
            held.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            funlockfile(stdout);
        });
        while (!held.load()) {
            std::this_thread::yield();
        }
    }
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "%s|%s", a.c_str(), b.c_str());
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "after");
    if (holder.joinable()) {
        holder.join();
    }
    return 0;
}

int lines_of_every_size(const std::string& mode, int threads, int rounds) {
    if (mode == "none") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    std::vector<std::string> runs;
    for (int t = 0; t < threads; ++t) {
        runs.emplace_back(long_sizes[long_size_count - 1], long_letter(t));
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, rounds, &runs] {
            const std::string& run = runs[static_cast<std::size_t>(t)];
            for (int n = 0; n < rounds * long_size_count; ++n) {
                const std::size_t size = long_size_of(t, n);
                hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "t%d #%d %s", t, n,
                                             run.c_str() + run.size() - size);
            }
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
    if (a.size() == 2) {
        return one_huge_line(a[0], std::strtoull(a[1].c_str(), nullptr, 10));
    }
    if (a.size() == 4 && a[0] == "sizes") {
        return lines_of_every_size(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()));
    }
    std::fprintf(stderr,
                 "long_child: <none|default|busy> <bytes per argument>\n"
                 "            sizes <none|default> <threads> <rounds>\n");
    return 64;
}
