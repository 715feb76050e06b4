#pragma once

#include <cstddef>
#include <string>

// What the escape tests hold the formatter to, shared with the child that logs from threads.

// The escapes written the plain way, a byte at a time: what the formatter's scans are held to.
inline std::string escaped(const std::string& raw) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const auto next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0u;
        if (c == '\n' || c == '\r') {
            out += c == '\n' ? "\\n" : "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            out += {'\\', 'x', 'c', '2', '\\', 'x', hex[next >> 4], hex[next & 15]};
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Over 60 KiB of text with bytes to escape all through it: between them runs from one byte to
// over 4 KiB, so escapes fall on both sides of every boundary a buffer or a block scan has, and
// bytes that stay (a tab, a 0xC2 that starts no C1 control) sit among them.
inline std::string controls_throughout() {
    static const char* const stops[] = {"\n",       "\r", "\x01",     "\x1b", "\x7f", "\xc2\x85",
                                        "\xc2\x9f", "\t", "\xc2\xa0", "\x1f", "\xc2"};
    static const std::size_t runs[] = {0,  1,  2,  3,   7,    8,    15,   16,   17,   31,   32,  33,
                                       63, 64, 65, 100, 1000, 4000, 4095, 4096, 4097, 5000, 9000};
    std::string text;
    for (std::size_t i = 0; i < 2 * (sizeof runs / sizeof runs[0]); ++i) {
        text.append(runs[i % (sizeof runs / sizeof runs[0])], static_cast<char>('a' + i % 26));
        text += stops[i % (sizeof stops / sizeof stops[0])];
    }
    return text;
}
