// Logs for the journal tests, run with its standard output a file or the journal's stream.
//
//   journal_child levels [none|line]
//                                a line of each level, DEBUG's through HLOG, one outside the
//                                enumeration, a message with newlines in its format, and two
//                                HLOG lines that show their source, one over two lines; stdout
//                                unbuffered or line-buffered if asked
//   journal_child reopen PATH    a line, then stdout reopened on PATH, and a line a second later
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hlog.hpp"

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "levels") == 0) {
        std::setvbuf(stdout, nullptr, std::strcmp(argv[2], "none") == 0 ? _IONBF : _IOLBF, 0);
    }
    hlog* log = hlog::getLogger();
    if (argc > 1 && std::strcmp(argv[1], "levels") == 0) {
        hlog::set_threshold(hlog_level::HLOG_DEBUG);
        HLOG(DEBUG, "debug %d", 0);
        log->WRITE_LOG(hlog_level::HLOG_INFO, "info %d", 1);
        log->WRITE_LOG(hlog_level::HLOG_WARN, "warning %d", 2);
        log->WRITE_LOG(hlog_level::HLOG_ERR, "error %d", 3);
        log->WRITE_LOG(hlog_level::HLOG_CRIT, "critical %d", 4);
        log->WRITE_LOG(static_cast<hlog_level>(7), "unknown %d", 5);
        log->WRITE_LOG(hlog_level::HLOG_CRIT, "first\nsecond %s\n", "[x]");
        hlog::set_source_location(true);
        HLOG(WARN, "sited %d", 6);
        HLOG(ERR, "sited\nover %s", "lines");
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "reopen") == 0) {
        log->WRITE_LOG(hlog_level::HLOG_ERR, "before");
        if (std::freopen(argv[2], "w", stdout) == nullptr) {
            return 2;
        }
        // The journal is asked again when the second changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        log->WRITE_LOG(hlog_level::HLOG_ERR, "after");
        return 0;
    }
    return 2;
}
