// Writes the lines a log viewer finds hardest to take apart: a message over several lines, one
// of them starting with '[', brackets inside a message, DEBUG, a level outside the enumeration,
// and lines that show where they were written, one of them over several lines.
#include "hlog.hpp"

int main() {
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    hlog* log = hlog::getLogger();
    HLOG(DEBUG, "a debug line with %d argument", 1);
    log->WRITE_LOG(hlog_level::HLOG_ERR, "request failed:\n  at parse_header\n[retrying] once");
    log->WRITE_LOG(hlog_level::HLOG_INFO, "brackets [%s] stay in the message", "inside");
    log->WRITE_LOG(static_cast<hlog_level>(7), "a level outside the enumeration");
    hlog::set_source_location(true);
    HLOG(WARN, "a line that shows where it was written");
    HLOG(ERR, "one that shows it\n[over] two lines");
    hlog::set_source_location(false);
    log->WRITE_LOG(hlog_level::HLOG_WARN, "last line");
    return 0;
}
