// Writes the lines a log collector finds hardest to take apart, one record each: brackets and
// hlog's own "]--[" inside a message, quotes, UTF-8, an empty message, DEBUG, a level outside
// the enumeration, a 70,000-character message, newlines in the format's own text, an argument
// that tries to forge a record of its own, and lines that show where they were written.
//
//   collector_corpus           writes the records through hlog
//   collector_corpus expected  prints, one JSON object a line, the level and message of each
//                              record as it was asked for; "forge": true marks the argument that
//                              holds a whole line of hlog's format after a newline
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hlog.hpp"

namespace {

struct record {
    hlog_level level;
    std::string message;
};

const char* const forged_argument = "hi\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record]";

// Each goes in as the argument of "%s", so its bytes reach the line untouched.
std::string long_message() {
    std::string text = "long:";
    while (text.size() < 70000 - 4) {
        text += " 0123456789";
    }
    text.resize(70000 - 4);
    return text + " end";
}

const record plain[] = {
    {hlog_level::HLOG_INFO, "brackets [inside] and hlog's own ]--[ in the middle"},
    {hlog_level::HLOG_WARN, "quotes \"double\" and 'single' and a backslash \\"},
    {hlog_level::HLOG_INFO,
     "UTF-8: gr\xc3\xbc\xc3\x9f"
     "e, \xe6\x97\xa5\xe6\x9c\xac, \xe2\x9c\x93"},
    {hlog_level::HLOG_ERR, ""},
    {hlog_level::HLOG_DEBUG, "a debug line"},
    {static_cast<hlog_level>(7), "a level outside the enumeration"},
    {hlog_level::HLOG_INFO, "a message that ends in a bracket]"},
};

// A record written through HLOG with its source shown, and the line of its call.
struct sited_record {
    hlog_level level;
    std::string message;
    int line;
};

// Notes a record with the line it is on, and writes it there when `write`: the macro puts both
// on the line it is used on. The format is the message, newlines of its own included.
#define CORPUS_SITED(LEVEL, format)                                      \
    do {                                                                 \
        records.push_back({hlog_level::HLOG_##LEVEL, format, __LINE__}); \
        if (write) {                                                     \
            HLOG(LEVEL, format);                                         \
        }                                                                \
    } while (false)

std::vector<sited_record> sited_records(bool write) {
    std::vector<sited_record> records;
    CORPUS_SITED(INFO, "a line that shows where it was written");
    CORPUS_SITED(ERR, "source-like text :[x.cpp:1]--[ and ]--[ in the message");
    CORPUS_SITED(WARN, "first line\nsecond line, of a record that shows where it was written");
    CORPUS_SITED(DEBUG, "a debug line that shows where it was written");
    return records;
}

void print_json(const record& r, bool forge, const sited_record* sited = nullptr) {
    std::printf("{\"level\":\"%s\",", hlog::level_name(r.level));
    if (sited != nullptr) {
        std::printf("\"file\":\"collector_corpus.cpp\",\"line\":\"%d\",", sited->line);
    }
    std::printf("\"message\":\"");
    for (const char c : r.message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            std::printf("\\%c", c);
        } else if (byte < 0x20) {
            std::printf("\\u%04x", byte);
        } else {
            std::putchar(c);
        }
    }
    std::printf("\"%s}\n", forge ? ",\"forge\":true" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const record long_record{hlog_level::HLOG_ERR, long_message()};
    const record own_newlines{hlog_level::HLOG_CRIT,
                              "first line\nsecond line]\n[not a record] third line"};
    const record forge{hlog_level::HLOG_WARN, std::string("user said: ") + forged_argument};
    const record last{hlog_level::HLOG_INFO, "last record"};

    if (argc > 1 && std::strcmp(argv[1], "expected") == 0) {
        for (const record& r : plain) {
            print_json(r, false);
        }
        print_json(long_record, false);
        print_json(own_newlines, false);
        print_json(forge, true);
        for (const sited_record& r : sited_records(false)) {
            print_json({r.level, r.message}, false, &r);
        }
        print_json(last, false);
        return 0;
    }

    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    hlog* log = hlog::getLogger();
    for (const record& r : plain) {
        log->WRITE_LOG(r.level, "%s", r.message.c_str());
    }
    log->WRITE_LOG(long_record.level, "%s", long_record.message.c_str());
    // The newlines are the format's own text, not an argument's.
    log->WRITE_LOG(hlog_level::HLOG_CRIT, "first line\nsecond line]\n[not a record] third line");
    log->WRITE_LOG(hlog_level::HLOG_WARN, "user said: %s", forged_argument);
    hlog::set_source_location(true);
    (void)sited_records(true);
    hlog::set_source_location(false);
    log->WRITE_LOG(last.level, "%s", last.message.c_str());
    return 0;
}
