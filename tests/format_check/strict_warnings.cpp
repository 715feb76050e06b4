// Every part of the headers in use, compiled under the strictest warnings users turn on; also
// with the HLOG calls removed, where a variable only they use must not be called unused.
#include <chrono>
#include <cstddef>

#include "hlog.hpp"

int main(int argc, char* argv[]) {
    const std::size_t every = sizeof(int);
    const long seconds = 2;
    HLOG(DEBUG, "%d %s", argc, argv[0]);
    HLOG(INFO, "no arguments");
    HLOG_EVERY_N(WARN, every, "every %zu", every);
    HLOG_EVERY_T(ERR, seconds, "every %ld s", seconds);
    HLOG_EVERY_T(CRIT, std::chrono::milliseconds(250), "every quarter of a second");
    hlog::set_source_location(!hlog::source_location());
    hlog* logger = hlog::getLogger();
    logger->WRITE_LOG(hlog_level::HLOG_WARN, "%s %d",
                      hlog_level_to_string(hlog_level::HLOG_ERR).c_str(), 1);
    Htime timer;
    logger->WRITE_LOG(hlog_level::HLOG_INFO, "%s", timer.get_local_time_now().c_str());
    hlog::destroy();
    return 0;
}
