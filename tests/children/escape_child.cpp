// Threads logging arguments that try to forge a record, run by the escape tests as a child:
//   escape_child <none|default> <threads> <lines> [long]
// "none" makes standard output unbuffered first. With "long" the argument is the one of over
// 60 KiB with bytes to escape all through it (escapes.hpp), else a short forging one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "escapes.hpp"
#include "hlog.hpp"

int main(int argc, char* argv[]) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "long") == 0)) {
        std::fprintf(stderr, "escape_child: <none|default> <threads> <lines> [long]\n");
        return 64;
    }
    if (std::strcmp(argv[1], "none") == 0) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    const std::string argument =
        argc == 5 ? controls_throughout()
                  : "bob\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record\r\x1b[2J";
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, lines, &argument] {
            for (int n = 0; n < lines; ++n) {
                hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "user %d.%d %s", t, n,
                                             argument.c_str());
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return 0;
}
