// A second translation unit that includes the logger, to show both units share one instance.
#include "hlog.hpp"

hlog* logger_seen_by_other_unit() {
    return hlog::getLogger();
}

void log_from_other_unit(int n) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_ERR, "from the other unit %d", n);
}
