// One message longer than INT_MAX bytes, run by the long message test as a child:
//   long_child <none|default|busy> <bytes per argument>
// "none" makes standard output unbuffered; "busy" has another thread hold it while the line is
// logged, so the line is not written straight in. The message is "%s|%s" of two runs of 'a'
// and 'b', then a short line follows.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "hlog.hpp"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "long_child: <none|default|busy> <bytes per argument>\n");
        return 64;
    }
    const std::string mode = argv[1];
    const std::size_t size = std::strtoull(argv[2], nullptr, 10);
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
