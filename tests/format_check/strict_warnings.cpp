// Every part of the headers in use, compiled under the strictest warnings users turn on.
#include "hlog.hpp"

int main() {
    hlog* logger = hlog::getLogger();
    logger->WRITE_LOG(hlog_level::HLOG_WARN, "%s %d",
                      hlog_level_to_string(hlog_level::HLOG_ERR).c_str(), 1);
    Htime timer;
    logger->WRITE_LOG(hlog_level::HLOG_INFO, "%s", timer.get_local_time_now().c_str());
    hlog::destroy();
    return 0;
}
