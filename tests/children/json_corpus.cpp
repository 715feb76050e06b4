// Writes, through hlog, the messages a JSON line finds hardest to carry whole: quotes and
// backslashes, every control character (C0, DEL, the C1 controls in UTF-8) from an argument
// and from the format's own text, valid UTF-8, invalid bytes, NUL through %c, conversions hlog
// leaves to the C library, 70,000-character messages, an argument that tries to end the record
// and forge one, levels outside the enumeration, lines through HLOG that show their source
// (DEBUG's too), and 8 threads at once.
//
//   json_corpus [unbuffered] [format=json|text]
//                              writes the records through hlog, in the line format
//                              HLOG_FORMAT asks for, or the one set in code before the logger
//                              is created; stdout unbuffered if asked
//   json_corpus expected       prints what each record was asked to hold, one JSON object a
//                              line: {"level": NAME, "hex": the message's bytes as printf
//                              writes them}, with "file" and "line" for a record that shows
//                              its source, and, for the threads' records, "thread" and "index"
//                              (a thread's records must arrive in its order)
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hlog.hpp"

namespace {

bool expected_mode = false;

// The message as the C library's printf writes it: the bytes a record must decode to.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
printed(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::va_list again;
    va_copy(again, ap);
    const int size = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    (void)std::vsnprintf(&text[0], text.size(), fmt, again);
    va_end(again);
    va_end(ap);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

void print_expected(hlog_level level, const std::string& message, int thread = -1, int index = -1,
                    int source_line = 0) {
    static const char hex[] = "0123456789abcdef";
    std::string line = "{\"level\":\"";
    line += hlog::level_name(level);
    if (source_line != 0) {
        line += "\",\"file\":\"json_corpus.cpp\",\"line\":" + std::to_string(source_line) +
                ",\"hex\":\"";
    } else {
        line += "\",\"hex\":\"";
    }
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        line += hex[byte >> 4];
        line += hex[byte & 0xf];
    }
    line += '"';
    if (thread >= 0) {
        line += ",\"thread\":" + std::to_string(thread) + ",\"index\":" + std::to_string(index);
    }
    line += "}\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
}

// One record: written through hlog, or, in expected mode, printed as printf writes it.
#define RECORD(level, ...)                                    \
    do {                                                      \
        if (expected_mode) {                                  \
            print_expected(level, printed(__VA_ARGS__));      \
        } else {                                              \
            hlog::getLogger()->WRITE_LOG(level, __VA_ARGS__); \
        }                                                     \
    } while (false)

// One record through HLOG, which shows where it was written: "file" and "line" after "level".
#define SITED_RECORD(LEVEL, ...)                                                              \
    do {                                                                                      \
        if (expected_mode) {                                                                  \
            print_expected(hlog_level::HLOG_##LEVEL, printed(__VA_ARGS__), -1, -1, __LINE__); \
        } else {                                                                              \
            HLOG(LEVEL, __VA_ARGS__);                                                         \
        }                                                                                     \
    } while (false)

std::string every_control() {
    std::string text;
    for (int c = 1; c < 0x20; ++c) {
        text += static_cast<char>(c);
    }
    text += '\x7f';
    for (int c = 0x80; c < 0xa0; ++c) {
        text += '\xc2';
        text += static_cast<char>(c);
    }
    return text;
}

// `size` bytes of `unit` repeated, cut to size wherever that falls (inside a UTF-8 sequence
// too), then " end".
std::string long_text(const std::string& unit, std::size_t size) {
    std::string text = "long:";
    while (text.size() < size) {
        text += unit;
    }
    text.resize(size);
    return text + " end";
}

constexpr int thread_count = 8;
constexpr int records_per_thread = 400;

// A thread's records: short ones with something to escape, and every 40th longer than a line
// finished on the stack, so the long path meets the contended one.
std::string thread_payload(int thread, int index) {
    if (index % 40 == 39) {
        return long_text("\"q\"\\ \xc3\xa9\n", 6000 + static_cast<std::size_t>(thread));
    }
    return "say \"hi\"\\\t\xe2\x82\xac" + std::string(static_cast<std::size_t>(index % 7), '.');
}

void thread_records(int thread) {
    for (int index = 0; index < records_per_thread; ++index) {
        const std::string payload = thread_payload(thread, index);
        const hlog_level level = static_cast<hlog_level>(index % 5);
        if (expected_mode) {
            print_expected(level, printed("thread %d record %d %s", thread, index, payload.c_str()),
                           thread, index);
        } else {
            hlog::getLogger()->WRITE_LOG(level, "thread %d record %d %s", thread, index,
                                         payload.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    expected_mode = argc > 1 && std::strcmp(argv[1], "expected") == 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "unbuffered") == 0) {
            std::setvbuf(stdout, nullptr, _IONBF, 0);
        } else if (std::strcmp(argv[i], "format=json") == 0) {
            hlog::set_line_format(hlog_line_format::HLOG_LINE_JSON);
        } else if (std::strcmp(argv[i], "format=text") == 0) {
            hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
        }
    }
    const std::string controls = every_control();
    const std::string forge =
        "x\"}\n{\"time\":\"2026-01-01T00:00:00.000+00:00\",\"level\":\"CRITICAL\",\"msg\":\"forged";
    const std::string long_plain = long_text(" 0123456789", 70000);
    const std::string long_mixed =
        long_text("ab\"\\\n\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x85\x01\xff", 70000);

    RECORD(hlog_level::HLOG_INFO, "quotes %s", "\"double\" 'single', backslashes \\ \\\\ \\\"");
    RECORD(hlog_level::HLOG_WARN,
           "the format's own: \"q\" \\ tab\there new\nline CR\r ESC\x1b DEL\x7f C1\xc2\x85 end");
    RECORD(hlog_level::HLOG_INFO, "controls from an argument: [%s]", controls.c_str());
    RECORD(hlog_level::HLOG_INFO, "UTF-8: %s",
           "gr\xc3\xbc\xc3\x9f"
           "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf \xe2\x80\xa8 "
           "\xc2\xa0 \xef\xbb\xbf");
    RECORD(hlog_level::HLOG_ERR, "invalid: %s",
           "\x80|\xbf|\xc0\x80|\xc1\xbf|\xe0\x80\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xf5|\xff|"
           "\xe2\x82"
           "A|\xf0\x9f\x98");
    RECORD(hlog_level::HLOG_INFO, "ends in a cut sequence: %s", "\xe2\x82");
    RECORD(hlog_level::HLOG_INFO, "NUL through %%c: [%c] and [%c]", 0, 0);
    RECORD(hlog_level::HLOG_INFO, "conversions of the C library: %a %La", 1.5, 0.25L);
    RECORD(hlog_level::HLOG_WARN, "an argument that ends the record: %s", forge.c_str());
    RECORD(hlog_level::HLOG_ERR, "%s", long_plain.c_str());
    RECORD(hlog_level::HLOG_CRIT, "%s", long_mixed.c_str());
    RECORD(hlog_level::HLOG_INFO, "%s", "");
    RECORD(static_cast<hlog_level>(7), "a level outside the enumeration");
    RECORD(static_cast<hlog_level>(-2), "and another");
    // Lines that show their source, DEBUG's among them; the source goes off again before the
    // threads' records.
    hlog::set_source_location(true);
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    SITED_RECORD(INFO, "a line that shows where it was written");
    SITED_RECORD(DEBUG, "a debug line with \"quotes\" and a newline\n%s", "from an argument");
    SITED_RECORD(ERR, "%s", long_mixed.c_str());
    hlog::set_threshold(hlog_level::HLOG_INFO);
    hlog::set_source_location(false);
    RECORD(hlog_level::HLOG_CRIT, "every level: %s", "CRITICAL");

    if (expected_mode) {
        for (int thread = 0; thread < thread_count; ++thread) {
            thread_records(thread);
        }
        return 0;
    }
    std::vector<std::thread> threads;
    for (int thread = 0; thread < thread_count; ++thread) {
        threads.emplace_back(thread_records, thread);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return 0;
}
