// Threads logging arguments that try to forge a record, run by the escape tests as a child:
//   escape_child <none|default> <threads> <lines>
// "none" makes standard output unbuffered first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hlog.hpp"

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "escape_child: <none|default> <threads> <lines>\n");
        return 64;
    }
    if (std::strcmp(argv[1], "none") == 0) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, lines] {
            for (int n = 0; n < lines; ++n) {
                hlog::getLogger()->WRITE_LOG(
                    hlog_level::HLOG_INFO, "user %d.%d %s", t, n,
                    "bob\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record\r\x1b[2J");
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return 0;
}
