#pragma once

// What the settings read from the environment share: their words match in any case, and a
// value a setting refuses is named in one line on standard error. Internal to hlog; include
// hlog.hpp.

#include <cstddef>
#include <cstdio>

namespace hlog_detail {

// Whether `text` is `upper` in any case. ASCII letters only, so no locale (a Turkish dotless
// i, say) changes what matches.
inline bool equals_ignoring_case(const char* text, const char* upper) noexcept {
    for (; *upper != '\0'; ++text, ++upper) {
        const char c =
            (*text >= 'a' && *text <= 'z') ? static_cast<char>(*text - 'a' + 'A') : *text;
        if (c != *upper) {
            return false;
        }
    }
    return *text == '\0';
}

// A word a setting accepts, and the value it stands for.
template <class Value>
struct setting_word {
    const char* word;
    Value value;
};

// The value `text` names among `words`, in any case, into `value`; false when it names none.
template <class Value, std::size_t count>
bool value_of_word(const char* text, const setting_word<Value> (&words)[count],
                   Value& value) noexcept {
    // A loop rather than std::find_if, which would cost every includer <algorithm>.
    for (const setting_word<Value>& candidate : words) {
        // cppcheck-suppress useStlAlgorithm
        if (equals_ignoring_case(text, candidate.word)) {
            value = candidate.value;
            return true;
        }
    }
    return false;
}

// One line on standard error, "hlog: NAME="value"" and then `outcome`, so a misspelt setting
// is seen rather than silently obeyed. The value is cut short and its control characters
// escaped, so that it cannot break the line; the whole line goes out as one write.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the three in the order the line reads
inline void report_refused(const char* name, const char* value, const char* outcome) noexcept {
    constexpr std::size_t name_room = 32;
    constexpr std::size_t shown = 64;
    constexpr std::size_t outcome_room = 256;
    char line[6 + name_room + 2 + shown * 4 + 3 + 1 + outcome_room + 1];
    std::size_t size = 0;
    const auto append = [&](const char* text, std::size_t room) {
        for (std::size_t index = 0; index < room && text[index] != '\0'; ++index) {
            line[size++] = text[index];
        }
    };
    append("hlog: ", 6);
    append(name, name_room);
    append("=\"", 2);
    std::size_t index = 0;
    for (; index < shown && value[index] != '\0'; ++index) {
        const unsigned char c = static_cast<unsigned char>(value[index]);
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789ABCDEF";
            line[size++] = '\\';
            line[size++] = 'x';
            line[size++] = hex[c >> 4];
            line[size++] = hex[c & 0xf];
        } else {
            line[size++] = static_cast<char>(c);
        }
    }
    if (value[index] != '\0') {
        append("...", 3);
    }
    append("\"", 1);
    append(outcome, outcome_room);
    line[size++] = '\n';
    (void)std::fwrite(line, 1, size, stderr);
}

}  // namespace hlog_detail
