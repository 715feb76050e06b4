// The JSON text of a message's bytes, held against a definition written out one code point at
// a time: quotes, backslashes and every control character escaped, valid UTF-8 as it is, and
// each bad byte U+FFFD, as Go's encoding/json writes it. Also: the text comes out the same
// whatever the pieces it is given in and whatever the room it is written into.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hlog_format.hpp"
#include "hlog_json.hpp"

namespace {

namespace json_text = hlog_detail::json_text;

// The code point of the well-formed UTF-8 sequence at s[at], and its length; 0 for a byte that
// begins none (then the byte stands alone as U+FFFD). Straight from the definition: decode
// greedily, then refuse overlong forms, surrogates and values past U+10FFFF.
std::size_t decode(const std::string& s, std::size_t at, std::uint32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        cp = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        cp = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(at + i) & 0x3fu);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return length;
}

std::string escaped(std::uint32_t cp) {
    switch (cp) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(cp));
    return text;
}

bool is_control(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// The definition: what `message` must become.
std::string reference(const std::string& message) {
    std::string out;
    for (std::size_t at = 0; at < message.size();) {
        const auto lead = static_cast<unsigned char>(message[at]);
        std::uint32_t cp = lead;
        const std::size_t length = lead < 0x80 ? 1 : decode(message, at, cp);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++at;
        } else if (is_control(cp) || cp == '"' || cp == '\\') {
            out += escaped(cp);
            at += length;
        } else {
            out.append(message, at, length);
            at += length;
        }
    }
    return out;
}

// The encoder's text for `message`, given whole into room enough.
std::string encoded(const std::string& message) {
    std::string out(message.size() * json_text::longest_piece, '\0');
    const json_text::progress p =
        json_text::encode(message.data(), message.size(), &out[0], out.size(), false);
    EXPECT_EQ(p.read, message.size());
    out.resize(p.written);
    return out;
}

// The encoder's text for `message` given in two pieces, cut at `cut`, and written into a room
// of `room` bytes at a time, as a sink that drains a chunk would.
std::string encoded_in_pieces(const std::string& message, std::size_t cut, std::size_t room) {
    std::string out;
    std::string pending;
    const std::string pieces[] = {message.substr(0, cut), message.substr(cut)};
    for (int piece = 0; piece < 2; ++piece) {
        pending += pieces[piece];
        const bool more = piece == 0;
        for (;;) {
            std::vector<char> chunk(room + 8, '#');
            const json_text::progress p =
                json_text::encode(pending.data(), pending.size(), chunk.data(), room, more);
            for (std::size_t i = room; i < chunk.size(); ++i) {
                EXPECT_EQ(chunk[i], '#') << "written past the room";
            }
            out.append(chunk.data(), p.written);
            pending.erase(0, p.read);
            if (p.read == 0 && p.written == 0) {
                break;  // the rest waits for more bytes, or for a larger room
            }
        }
        if (!more) {
            EXPECT_TRUE(pending.empty()) << "the last piece must be read whole";
        } else {
            EXPECT_LT(pending.size(), 4u) << "only a cut sequence is held back";
        }
    }
    return out;
}

struct TextCase {
    const char* name;
    std::string message;
    std::string json;  // what goes between the quotes
};

const TextCase kCases[] = {
    {"plain text", "hello, world", "hello, world"},
    {"quotes and backslashes", "say \"hi\" \\ \\\"", "say \\\"hi\\\" \\\\ \\\\\\\""},
    {"the C0 controls JSON has short forms for", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
    {"other C0 controls, NUL and ESC among them", std::string("\0\x01\x1b\x1f", 4),
     "\\u0000\\u0001\\u001b\\u001f"},
    {"DEL", "a\x7f", "a\\u007f"},
    {"the C1 controls in UTF-8", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f",
     "\\u0080\\u0085\\u009b\\u009f"},
    {"valid UTF-8 stays, U+00A0 next to the C1 range included",
     "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf \xe2\x80\xa8",
     "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf \xe2\x80\xa8"},
    {"a lone continuation byte and bytes that begin nothing", "\x80|\xbf|\xc0|\xc1|\xf5|\xff",
     "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"},
    {"overlong forms are a bad byte each", "\xc0\x80|\xe0\x80\x80|\xf0\x80\x80\x80",
     "\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"a surrogate and a value past U+10FFFF", "\xed\xa0\x80|\xf4\x90\x80\x80",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"a sequence cut short by the next character",
     "\xe2\x82"
     "A\xf0\x9f\x98\"",
     "\xef\xbf\xbd\xef\xbf\xbd"
     "A\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\""},
    {"a sequence cut short by the end of the message", "end \xf0\x9f\x98",
     "end \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"a C1 lead byte cut short", "\xc2", "\xef\xbf\xbd"},
};

TEST(JsonText, WritesEachCaseOfTheTable) {
    for (const TextCase& c : kCases) {
        EXPECT_EQ(encoded(c.message), c.json) << c.name;
        EXPECT_EQ(reference(c.message), c.json) << "the definition itself, " << c.name;
    }
}

TEST(JsonText, MatchesTheDefinitionForEveryByteAndEveryPairOfBytes) {
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(encoded(one), reference(one)) << "byte " << a;
        for (int b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_EQ(encoded(two), reference(two)) << "bytes " << a << " " << b;
        }
    }
}

TEST(JsonText, PlainByteIsPrintableAsciiButQuoteAndBackslash) {
    for (int c = 0; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(json_text::plain_byte(static_cast<unsigned char>(c)),
                  reference(one) == one && c < 0x80)
            << "byte " << c;
    }
}

// The block scan, at every place a run can start and end in a block, stops at the first byte
// plain_byte() refuses and nowhere else, whatever the bytes around it.
TEST(JsonText, ScanStopsAtTheFirstBytePlainByteRefusesAtAnyAlignment) {
    alignas(64) char buffer[96];
    for (int c = 0; c < 256; ++c) {
        for (std::size_t start = 0; start < 16; ++start) {
            for (std::size_t at = 0; at < 24; ++at) {
                std::memset(buffer, 'a', sizeof buffer);
                buffer[start + 40] = '\x01';  // past the run's end: never seen
                if (start > 0) {
                    buffer[start - 1] = '\0';  // before the run: never seen
                }
                buffer[start + at] = static_cast<char>(c);
                const std::size_t run = json_text::plain_run(buffer + start, 32);
                const std::size_t want =
                    json_text::plain_byte(static_cast<unsigned char>(c)) ? 32 : at;
                ASSERT_EQ(run, want) << "byte " << c << " at " << at << ", run from " << start;
            }
        }
    }
}

// Strings of bytes that meet every branch often: plain runs long enough for the word scan, the
// bytes to escape, lead and continuation bytes of every kind.
std::string random_message(std::mt19937& random) {
    static const std::string alphabet[] = {"a",
                                           "0123456789abcdef",
                                           "\"",
                                           "\\",
                                           "\n",
                                           std::string(1, '\0'),
                                           "\x1f",
                                           "\x7f",
                                           "\xc2\x85",
                                           "\xc2\xa0",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\x80",
                                           "\xbf",
                                           "\xc2",
                                           "\xe0",
                                           "\xed",
                                           "\xed\xa0",
                                           "\xf0",
                                           "\xf4\x90",
                                           "\xf5",
                                           "\xff",
                                           " "};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet / sizeof alphabet[0] - 1);
    std::uniform_int_distribution<int> count(0, 40);
    std::string message;
    for (int n = count(random); n > 0; --n) {
        message += alphabet[pick(random)];
    }
    return message;
}

TEST(JsonText, MatchesTheDefinitionOnRandomMessages) {
    std::mt19937 random(31);
    for (int n = 0; n < 200000; ++n) {
        const std::string message = random_message(random);
        ASSERT_EQ(encoded(message), reference(message)) << testing::PrintToString(message);
    }
}

// A long message reaches the encoder a chunk at a time, and goes out into whatever room is
// left: a sequence cut between two chunks must be read whole, and no piece written in part.
TEST(JsonText, GivesTheSameTextInAnyPiecesAndAnyRoom) {
    std::mt19937 random(29);
    for (int n = 0; n < 3000; ++n) {
        const std::string message = random_message(random);
        const std::string want = reference(message);
        for (std::size_t cut = 0; cut <= message.size(); ++cut) {
            const std::size_t room = json_text::longest_piece + cut % 11;
            ASSERT_EQ(encoded_in_pieces(message, cut, room), want)
                << testing::PrintToString(message) << " cut at " << cut << ", room " << room;
        }
    }
}

// A line formatted straight into the stream's buffer is turned into JSON text where it is: the
// same text, when it fits in the room the buffer has left, and nothing claimed when it does not.
TEST(JsonText, TurnsAMessageIntoItsTextWhereItIsWheneverItFits) {
    std::mt19937 random(23);
    for (int n = 0; n < 20000; ++n) {
        const std::string message = random_message(random);
        const std::string want = reference(message);
        const std::size_t room = message.size() + static_cast<std::size_t>(n % 50);
        std::vector<char> buffer(room + 16, '#');
        message.copy(buffer.data(), message.size());
        char* const limit = buffer.data() + room;
        const char* const end = json_text::encode_in_place(buffer.data(), message.size(), limit);
        if (want.size() > room) {
            EXPECT_EQ(end, nullptr) << testing::PrintToString(message) << ", room " << room;
        } else {
            ASSERT_NE(end, nullptr) << testing::PrintToString(message) << ", room " << room;
            EXPECT_EQ(std::string(static_cast<const char*>(buffer.data()), end), want)
                << testing::PrintToString(message) << ", room " << room;
        }
        for (std::size_t i = room; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], '#') << "written past the room";
        }
    }
}

// Past its first byte to escape, a message is made JSON text where it is only when what follows
// that byte is short: a longer one is left to the caller.
TEST(JsonText, LeavesALongMessageWithSomethingToEscapeLateInItToTheCaller) {
    for (const std::size_t tail : {json_text::in_place_tail, json_text::in_place_tail + 1}) {
        const std::string message = std::string(100, 'a') + "\"" + std::string(tail - 1, 'b');
        std::vector<char> buffer(message.size() * 2, '#');
        std::copy(message.begin(), message.end(), buffer.begin());
        const char* const end = json_text::encode_in_place(buffer.data(), message.size(),
                                                           buffer.data() + buffer.size());
        if (tail > json_text::in_place_tail) {
            EXPECT_EQ(end, nullptr);
        } else {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(buffer.data()), end),
                      reference(message));
        }
    }
}

TEST(JsonText, WritesNothingIntoARoomTooSmallForTheNextPiece) {
    char out[8] = {};
    const json_text::progress p = json_text::encode("\x01", 1, out, 5, false);
    EXPECT_EQ(p.read, 0u);
    EXPECT_EQ(p.written, 0u);
    const json_text::progress cut = json_text::encode("ab\xe2\x82", 4, out, sizeof out, true);
    EXPECT_EQ(cut.read, 2u) << "the cut sequence waits for its last byte";
    EXPECT_EQ(cut.written, 2u);
}

// A format_out into a string, drained whenever its room of `room` bytes fills.
struct string_out {
    explicit string_out(std::size_t room) : room_(room), out{} {
        out = {room_.data(), room_.data(), room_.data() + room, &drain, this};
    }
    static void drain(hlog_detail::format_out& o) {
        auto& self = *static_cast<string_out*>(o.context);
        self.text.append(o.begin, o.next);
        o.next = o.begin;
    }
    std::string finished() {
        drain(out);
        return text;
    }
    std::vector<char> room_;
    hlog_detail::format_out out;
    std::string text;
};

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void formatted_into(hlog_detail::json_sink& json, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    (void)hlog_detail::format_message(json.out(), fmt, ap, 0, false);
    va_end(ap);
}

// Formats through the JSON sink, as a JSON line does, into rooms below of `room` bytes.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
std::string
formatted_as_json(std::size_t room, const char* fmt, ...) {
    string_out below(room);
    hlog_detail::json_sink json(below.out);
    std::va_list ap;
    va_start(ap, fmt);
    (void)hlog_detail::format_message(json.out(), fmt, ap, 0, false);
    va_end(ap);
    json.close();
    return below.finished();
}

// The formatter writes into the sink in pieces of every size, a conversion's and its own
// text's alike, and a run past the chunk's size at once: the JSON text is still the message's.
TEST(JsonSink, TurnsWhatTheFormatterWritesIntoTheSameText) {
    std::mt19937 random(27);
    for (int n = 0; n < 1500; ++n) {
        std::string message = random_message(random);
        if (n % 50 == 0) {
            for (int more = 0; more < 200; ++more) {
                message += random_message(random);  // past the sink's own chunk
            }
        }
        const std::size_t room = n % 3 == 0 ? 4096 : json_text::longest_piece + n % 17;
        // The message with no NUL, which would end it as a format or a %s; as the format's own
        // text, with its % doubled.
        std::string text;
        std::string own_text;
        for (const char c : message) {
            text += c == '\0' ? '0' : c;
            own_text += c == '%' ? "%%" : std::string(1, text.back());
        }
        ASSERT_EQ(formatted_as_json(room, own_text.c_str(), 0), reference(text))
            << "the format's own text, " << testing::PrintToString(text) << ", room " << room;
        ASSERT_EQ(formatted_as_json(room, "%s", text.c_str()), reference(text))
            << testing::PrintToString(text) << ", room " << room;
        ASSERT_EQ(
            formatted_as_json(room, "[%s|%c|%.3s]", text.c_str(), 0, text.c_str()),
            reference("[" + text + "|" + std::string(1, '\0') + "|" + text.substr(0, 3) + "]"))
            << testing::PrintToString(text) << ", room " << room;
    }
}

// A run long enough to be passed on as it is, after bytes that end in a UTF-8 sequence cut
// short: the run's first bytes end the sequence, wherever the sink's chunk stands; and a run of
// nothing but sequences cut short.
TEST(JsonSink, ASequenceCutBeforeALongRunIsEndedByTheRun) {
    const std::string sequences[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    const std::string tail(300, 'x');
    for (const std::string& sequence : sequences) {
        for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
            for (const std::size_t lead : {0, 1, 500, 1020, 1021, 1023, 1024, 1030}) {
                const std::string before = std::string(lead, 'a') + sequence.substr(0, cut);
                for (const std::string& run :
                     {sequence.substr(cut) + tail, std::string(300, sequence[0]),
                      sequence.substr(cut) + std::string(300, sequence[0])}) {
                    for (const std::size_t room : {std::size_t{4096}, json_text::longest_piece}) {
                        ASSERT_EQ(formatted_as_json(room, "%s%s", before.c_str(), run.c_str()),
                                  reference(before + run))
                            << testing::PrintToString(before + run) << ", room " << room;
                    }
                }
            }
        }
    }
}

// Formats `message` through the JSON sink into a room of `room` bytes whose drain stops the
// message, as a line finished in a buffer does; returns what the room holds, and whether it
// stopped.
std::string json_into_stopping_room(std::size_t room, const std::string& message, bool& stopped) {
    std::vector<char> text(room + 8, '#');
    char* stopped_at = nullptr;
    hlog_detail::format_out below{text.data(), text.data(), text.data() + room,
                                  [](hlog_detail::format_out& o) {
                                      *static_cast<char**>(o.context) = o.next;
                                      o.next = nullptr;
                                  },
                                  &stopped_at};
    hlog_detail::json_sink json(below);
    // More after the message: the formatter goes on writing after the room below has stopped.
    formatted_into(json, "%s|%s", message.c_str(), message.c_str());
    json.close();
    for (std::size_t i = room; i < text.size(); ++i) {
        EXPECT_EQ(text[i], '#') << "written past the room";
    }
    stopped = stopped_at != nullptr && json.stopped();
    return std::string(text.data(), stopped_at != nullptr ? stopped_at : below.next);
}

// A line finished in a buffer stops where the buffer ends: the sink stops the formatter too,
// and what it wrote is whole JSON text, the beginning of the message's.
TEST(JsonSink, StopsWhereTheRoomBelowStopsWithOnlyWholePieces) {
    const std::string message = "ab\"\n\xc3\xa9\xc2\x85" + std::string(3000, 'x');
    const std::string want = reference(message + "|" + message);
    for (std::size_t room = 0; room < 40; ++room) {
        bool stopped = false;
        const std::string got = json_into_stopping_room(room, message, stopped);
        EXPECT_TRUE(stopped) << "room " << room;
        EXPECT_EQ(want.compare(0, got.size(), got), 0) << "room " << room << ": " << got;
        EXPECT_GT(got.size() + json_text::longest_piece, room) << "room " << room;
    }
}

}  // namespace
