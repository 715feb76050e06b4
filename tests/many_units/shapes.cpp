#include <hlog.hpp>

#include <string>

#include "units.hpp"

// Every shape of the time, in text and JSON lines, and a long line of each: the line's making
// and putting are parts that are compiled once, so each shape, style and length must come out
// of them as header-only.
hlog* log_shapes() {
    hlog* const log = hlog::getLogger();
    const hlog_time shapes[] = {hlog_time::HLOG_TIME_SECONDS, hlog_time::HLOG_TIME_MS,
                                hlog_time::HLOG_TIME_US, hlog_time::HLOG_TIME_RFC3339,
                                hlog_time::HLOG_TIME_RFC3339_UTC};
    // Long enough for the wide scan and a line gathered past the stream's buffer, with a byte
    // to escape far into it.
    std::string long_text(100000, 'j');
    long_text[70001] = '\n';
    long_text[90002] = '"';
    for (const hlog_line_format format :
         {hlog_line_format::HLOG_LINE_TEXT, hlog_line_format::HLOG_LINE_JSON}) {
        hlog::set_line_format(format);
        for (const hlog_time shape : shapes) {
            hlog::set_time_format(shape);
            log->WRITE_LOG(hlog_level::HLOG_WARN, "shape %d, format %d: \"%s\" %.2f",
                           static_cast<int>(shape), static_cast<int>(hlog::line_format()),
                           "quote\\ \t\x01 \xc3\xa9", 1.5);
        }
        log->WRITE_LOG(hlog_level::HLOG_ERR, "long %s|", long_text.c_str());
    }
    hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
    hlog::set_time_format(hlog_time::HLOG_TIME_SECONDS);
    return log;
}
