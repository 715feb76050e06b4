/*
 * Sends one fixed message through the logger at four levels, lowest first.
 */
#include "hlog.hpp"

int main(int /*argc*/, char* /*argv*/[]) {
    const hlog_level levels[] = {hlog_level::HLOG_INFO, hlog_level::HLOG_WARN, hlog_level::HLOG_ERR,
                                 hlog_level::HLOG_CRIT};
    for (const hlog_level level : levels) {
        // The text is a printf-style format, so a literal % must be doubled.
        hlog::getLogger()->WRITE_LOG(level, "This is a logger info");
    }
    return 0;
}
