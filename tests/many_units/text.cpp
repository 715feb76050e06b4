#include <hlog.hpp>

#include <cerrno>
#include <cwchar>
#include <string>

#include "units.hpp"

hlog* log_text() {
    hlog* const log = hlog::getLogger();
    // Null, as the compiler cannot see at the call.
    const char* volatile none = nullptr;
    log->WRITE_LOG(hlog_level::HLOG_INFO, "[%s] [%10s] [%-10s] [%.3s] [%s] [%c%c] [%%]", "plain",
                   "right", "left", "cut here", none, 'o', 'k');
    log->WRITE_LOG(hlog_level::HLOG_WARN, "escaped: [%s] [%c] [%s]", "line\nbreak\r\x01\x7f", '\t',
                   "c1 \xc2\x9b and \xc2\xa9");
    log->WRITE_LOG(hlog_level::HLOG_INFO, "wide: [%ls] [%lc]", L"wide text",
                   static_cast<wint_t>(L'w'));
    errno = ENOENT;
// %m is glibc's, and -Wpedantic holds formats to ISO C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    log->WRITE_LOG(hlog_level::HLOG_ERR, "errno as the caller had it: %m (%d)", errno);
#pragma GCC diagnostic pop
    // Longer than a line finished on the stack.
    const std::string long_text(6000, 'x');
    log->WRITE_LOG(hlog_level::HLOG_INFO, "long: %s|%d", long_text.c_str(), 6000);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "level names from this unit: %s %s",
                   hlog_level_to_string(hlog_level::HLOG_WARN).c_str(),
                   hlog::level_name(static_cast<hlog_level>(9)));
    char utc[Htime::text_capacity];
    (void)Htime::format_utc(86400 * 365, utc);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "a time of Htime's: %s", utc);
    return log;
}
