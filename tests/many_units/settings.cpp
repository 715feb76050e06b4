/*
 * Logs lines between changes of hlog's static settings, so the output shows what they do, then
 * hands back the logger. Threshold, time format and escaping end at INFO, seconds and on, whatever
 * they were before.
 */
#include <hlog.hpp>

#include "units.hpp"

hlog* log_settings() {
    hlog* const log = hlog::getLogger();
    hlog::set_threshold(hlog_level::HLOG_WARN);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "dropped: below the threshold");
    log->WRITE_LOG(hlog_level::HLOG_WARN, "kept: at the threshold %d",
                   static_cast<int>(hlog::threshold()));
    // Back to INFO first, or the INFO lines below would be dropped as the first one was.
    hlog::set_threshold(hlog_level::HLOG_INFO);
    hlog::set_time_format(hlog_time::HLOG_TIME_MS);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "the time to the millisecond");
    hlog::set_time_format(hlog_time::HLOG_TIME_SECONDS);
    hlog::set_escape_controls(false);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "unescaped: %s, %d", "two\nlines",
                   hlog::escape_controls() ? 1 : 0);
    hlog::set_escape_controls(true);
    log->WRITE_LOG(hlog_level::HLOG_WARN, "escaped again: %s, %d", "one\nline",
                   hlog::escape_controls() ? 1 : 0);
    hlog::flush_on_crash();
    log->WRITE_LOG(hlog_level::HLOG_INFO, "after flush_on_crash");
    return log;
}
