#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

// One log line taken apart: "[time]:[level     ]--[message]", or
// "[time]:[level     ]:[source]--[message]" for a line that shows where it was written.
struct log_line {
    std::string time;
    std::string level;
    std::string message;
    std::string source;  // "file:line", or empty
};

// True when `text` is a time text: "YYYY-MM-DD hh:mm:ss", digits where digits belong.
inline bool is_time_text(const std::string& text) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof shape - 1) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Parses one line without its newline; false unless every piece is where the format puts it
// and the level name is one the logger writes, filled with spaces to ten columns.
inline bool parse_log_line(const std::string& line, log_line& out) {
    static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "UNKNOWN"};
    std::size_t head = 1 + 19 + 3 + 10 + 4;
    if (line.size() < head + 1 || line[0] != '[' || line.compare(20, 3, "]:[") != 0 ||
        line.back() != ']') {
        return false;
    }
    out.source.clear();
    if (line.compare(33, 3, "]:[") == 0) {
        const std::size_t close = line.find("]--[", 36);
        if (close == std::string::npos) {
            return false;
        }
        out.source = line.substr(36, close - 36);
        head = close + 4;
    } else if (line.compare(33, 4, "]--[") != 0) {
        return false;
    }
    out.time = line.substr(1, 19);
    if (!is_time_text(out.time)) {
        return false;
    }
    const std::string field = line.substr(23, 10);
    out.level.clear();
    for (const char* name : names) {
        const std::string padded =
            std::string(name) + std::string(10 - std::string(name).size(), ' ');
        if (field == padded) {
            out.level = name;
        }
    }
    out.message = line.substr(head, line.size() - head - 1);
    return !out.level.empty();
}

// Splits captured output into lines; a last piece without its newline is kept as a line too,
// so a torn ending shows up as a line that fails to parse.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One field (`&log_line::level`, say) of every line in `text`; a line that does not parse fails
// the test that asked.
inline std::vector<std::string> field_of_each_line(const std::string& text,
                                                   std::string log_line::*field) {
    std::vector<std::string> fields;
    for (const std::string& line : split_lines(text)) {
        log_line parsed;
        EXPECT_TRUE(parse_log_line(line, parsed)) << line;
        fields.push_back(parsed.*field);
    }
    return fields;
}
