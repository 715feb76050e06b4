#include <hlog.hpp>

#include "units.hpp"

// The front door: HLOG, its rate limits and DEBUG, with the source field in text and JSON
// lines. A site and its line number come from this unit, and the line that shows them is made
// by the parts compiled once, so both builds must write them alike.
hlog* log_macros() {
    hlog* const log = hlog::getLogger();
    HLOG(DEBUG, "dropped: DEBUG is below the default threshold %d", 1);
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    HLOG(DEBUG, "debug at its own threshold: %s", "kept");
    hlog::set_threshold(hlog_level::HLOG_INFO);
    for (int i = 0; i < 5; ++i) {
        HLOG_EVERY_N(INFO, 2, "every second call: %d", i);
        HLOG_EVERY_T(WARN, 3600, "once an hour: %d", i);
    }
    for (const hlog_line_format format :
         {hlog_line_format::HLOG_LINE_TEXT, hlog_line_format::HLOG_LINE_JSON}) {
        hlog::set_line_format(format);
        hlog::set_source_location(true);
        HLOG(ERR, "with its source: %s %d", "here", hlog::source_location() ? 1 : 0);
        hlog::set_time_format(hlog_time::HLOG_TIME_RFC3339_UTC);
        HLOG(CRIT, "with its source, RFC 3339: %.1f", 2.5);
        hlog::set_time_format(hlog_time::HLOG_TIME_SECONDS);
        log->WRITE_LOG(hlog_level::HLOG_INFO, "WRITE_LOG shows no source");
        hlog::set_source_location(false);
        HLOG(INFO, "without its source: %u", 7u);
    }
    hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
    return log;
}
