#pragma once

#include <cctype>
#include <cstdint>
#include <string>

#include "hlog.hpp"

// A line's time field in any of hlog's shapes, taken apart: which shape it has, the instant it
// names (seconds since 1970 in UTC, and nanoseconds into the second, as far as the shape shows
// them) and, for RFC 3339 with an offset, the offset in seconds east of UTC. A local shape's
// instant is its local time read as if it were UTC: the caller takes the zone's offset off.
struct line_time {
    hlog_time shape = hlog_time::HLOG_TIME_SECONDS;
    long long seconds = 0;
    std::uint32_t nanos = 0;
    long long offset = 0;
};

// The whole shape each hlog_time writes: d a digit, s a sign, anything else itself.
inline const char* time_pattern(hlog_time shape) {
    switch (shape) {
    case hlog_time::HLOG_TIME_SECONDS:
        return "dddd-dd-dd dd:dd:dd";
    case hlog_time::HLOG_TIME_MS:
        return "dddd-dd-dd dd:dd:dd.ddd";
    case hlog_time::HLOG_TIME_US:
        return "dddd-dd-dd dd:dd:dd.dddddd";
    case hlog_time::HLOG_TIME_RFC3339:
        return "dddd-dd-ddTdd:dd:dd.dddsdd:dd";
    case hlog_time::HLOG_TIME_RFC3339_UTC:
        return "dddd-dd-ddTdd:dd:dd.dddZ";
    }
    return "";
}

inline const hlog_time kTimeShapes[] = {hlog_time::HLOG_TIME_SECONDS, hlog_time::HLOG_TIME_MS,
                                        hlog_time::HLOG_TIME_US, hlog_time::HLOG_TIME_RFC3339,
                                        hlog_time::HLOG_TIME_RFC3339_UTC};

inline bool matches_pattern(const std::string& text, const char* pattern) {
    const std::string shape = pattern;
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                        : shape[i] == 's' ? (c == '+' || c == '-')
                                          : c == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Days from 1970-01-01 to that date of the proleptic Gregorian calendar.
inline long long days_from_civil(long long year, long long month, long long day) {
    year -= month <= 2 ? 1 : 0;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long of_era = year - era * 400;
    const long long of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return era * 146097 + of_era * 365 + of_era / 4 - of_era / 100 + of_year - 719468;
}

// Takes `text` apart as the time of a line; false when it has none of the shapes.
inline bool parse_line_time(const std::string& text, line_time& out) {
    bool found = false;
    for (const hlog_time shape : kTimeShapes) {
        if (matches_pattern(text, time_pattern(shape))) {
            out.shape = shape;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    const auto number = [&](std::size_t at, std::size_t size) {
        return std::stoll(text.substr(at, size));
    };
    out.seconds = days_from_civil(number(0, 4), number(5, 2), number(8, 2)) * 86400 +
                  number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
    out.nanos = 0;
    out.offset = 0;
    if (out.shape == hlog_time::HLOG_TIME_SECONDS) {
        return true;
    }
    const std::size_t digits = out.shape == hlog_time::HLOG_TIME_US ? 6 : 3;
    out.nanos = static_cast<std::uint32_t>(number(20, digits) * (digits == 3 ? 1000000 : 1000));
    if (out.shape == hlog_time::HLOG_TIME_RFC3339) {
        const long long east = number(24, 2) * 3600 + number(27, 2) * 60;
        out.offset = text[23] == '-' ? -east : east;
    }
    return true;
}

// The time field of a line "[time]:[...", or "" when the line has no such field.
inline std::string time_field_of(const std::string& line) {
    const std::size_t end = line.find("]:[");
    if (line.empty() || line[0] != '[' || end == std::string::npos) {
        return "";
    }
    return line.substr(1, end - 1);
}
