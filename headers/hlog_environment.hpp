#pragma once

// How hlog reads a setting from the environment: a word matched in any case, and a value it
// does not know named on standard error in one line. Internal to hlog; include hlog.hpp.

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace hlog_detail {

// True when `text` is `upper` in any case. ASCII letters only, so no locale (a Turkish dotless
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

// One line on standard error, `head` + the value + `tail`, so that a misspelt setting is seen
// rather than silently obeyed. The value is cut short and its control characters escaped, so
// that it cannot break the line; the whole line goes out as one write.
template <std::size_t head_size, std::size_t tail_size>
inline void report_refused(const char (&head)[head_size], const char* value,
                           const char (&tail)[tail_size]) noexcept {
    constexpr std::size_t shown = 64;
    char line[head_size + shown * 4 + 3 + tail_size];
    std::size_t size = 0;
    std::memcpy(line, head, head_size - 1);
    size += head_size - 1;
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
        for (int dot = 0; dot < 3; ++dot) {
            line[size++] = '.';
        }
    }
    std::memcpy(line + size, tail, tail_size - 1);
    size += tail_size - 1;
    (void)std::fwrite(line, 1, size, stderr);
}

}  // namespace hlog_detail
