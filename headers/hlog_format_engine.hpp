#pragma once

// The formatter's engine: the fast loop, which writes the format's text and the commonest
// conversions straight into the room, and the general run, which takes over through a sink
// where the fast loop stops. Both read directives with the one parser and take arguments
// through the one table. Internal to hlog; include hlog.hpp.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_format_digits.hpp"
#include "hlog_format_float.hpp"
#include "hlog_format_int.hpp"
#include "hlog_format_libc.hpp"
#include "hlog_format_sink.hpp"
#include "hlog_format_spec.hpp"
#include "hlog_format_text.hpp"

namespace hlog_detail {
namespace formatting {

// Where the fast loop is in a message, and what it stopped at: a conversion's argument it has
// taken already and left for the general path to write.
enum pending_arg : unsigned char { pending_none, pending_string, pending_double };
struct fast_state {
    const char* p;  // the format from here on
    char* o;        // the room, [o, end)
    char* end;
    std::va_list* ap;
    int consumed;  // arguments taken, should a positional conversion follow
    bool escape;
    signed char floats_native;  // -1 until the message's first float asks
    pending_arg pending;
    const char* text;
    double number;
    // The size of `text`, when the loop has found it plain to its end; else unknown_size.
    std::size_t text_size = unknown_size;
};

// The format's text goes in a scan and a copy. The conversions log lines are mostly made of
// (d i u x X s f with at most one flag, '-' or '0', a width and a precision of two digits, and
// the lengths hh h l ll z: the parser's fast path) are written straight into the room while it
// holds them; all else, and all that meets the room's end, takes the general path. True at the
// format's end, false at what needs a sink (st says what).
HLOG_ALWAYS_INLINE inline bool run_fast(fast_state& st) {
    // Kept in registers while the loop runs, put back when it stops.
    const char* p = st.p;
    char* o = st.o;
    char* const end = st.end;
    std::va_list* const ap = st.ap;
    int consumed = st.consumed;
    const bool escape = st.escape;
    const auto stop_at = [&](const char* at, pending_arg pending) {
        st.p = at;
        st.o = o;
        st.consumed = consumed;
        st.pending = pending;
        return false;
    };
    for (;;) {
        // Text up to the next conversion, if any comes before it.
        if (*p != '%' && *p != '\0') {
            const char* const stop = literal_end(p);
            const auto size = static_cast<std::size_t>(stop - p);
            if (size > static_cast<std::size_t>(end - o)) {
                return stop_at(p, pending_none);
            }
            copy_bytes(o, p, size);
            o += size;
            p = stop;
        }
        if (*p == '\0') {
            st.o = o;
            return true;
        }
        const char* const percent = p;
        ++p;
        // The commonest conversions bare, told by their one letter.
        switch (*p) {
        case 'd':
        case 'i':
            if (end - o >= 11) {
                const int v = take<arg_int>(ap);
                ++consumed;
                ++p;
                if (v < 0) {
                    *o++ = '-';
                }
                o = put_decimal(o,
                                v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
                continue;
            }
            break;
        case 'u':
            if (end - o >= 10) {
                const unsigned v = take<arg_uint>(ap);
                ++consumed;
                ++p;
                o = put_decimal(o, v);
                continue;
            }
            break;
        case 's':
            if (escape) {
                const auto* const s = static_cast<const char*>(take<arg_text>(ap));
                ++consumed;
                ++p;
                std::size_t known = unknown_size;
                if (s != nullptr) {
                    const char* const plain = plain_end(s);
                    const auto n = static_cast<std::size_t>(plain - s);
                    if (*plain == '\0') {
                        if (n <= static_cast<std::size_t>(end - o)) {
                            copy_bytes(o, s, n);
                            o += n;
                            continue;
                        }
                        known = n;
                    }
                }
                st.text = s;
                st.text_size = known;
                return stop_at(percent, pending_string);
            }
            break;
        case '%':
            if (o != end) {
                ++p;
                *o++ = '%';
                continue;
            }
            return stop_at(percent, pending_none);
        default:
            break;
        }
        conv_spec directive;
        const char* q = p;
        const arg_type type = parse_common(q, directive, fast_types_by_byte);
        if (type == arg_none) {
            return stop_at(percent, pending_none);
        }
        const unsigned flags = directive.flags;
        const auto width = static_cast<std::size_t>(directive.width);
        const int prec = directive.prec;
        const char conv = directive.conv;
        if (is_integer(type)) {
            // Room for the widest integer the fast path writes.
            if (static_cast<std::size_t>(end - o) <
                24 + width + static_cast<std::size_t>(prec < 0 ? 0 : prec)) {
                return stop_at(percent, pending_none);
            }
            const unsigned long long bits = take_integer(type, ap);
            ++consumed;
            p = q;
            const bool negative = is_signed(type) && static_cast<long long>(bits) < 0;
            const std::uint64_t magnitude = negative ? 0 - bits : bits;
            if ((flags | width) == 0 && prec < 0 && (conv | 0x20) != 'x') {
                // A length alone: %ld %zd %hd %lu %zu %hu
                if (negative) {
                    *o++ = '-';
                }
                o = put_decimal(o, magnitude);
            } else if (prec < 0 && width <= 16) {
                o = write_padded(o, magnitude, negative, conv, flags, width);
            } else {
                o = write_integer(o, magnitude, negative, conv, flags, width, prec);
            }
            continue;
        }
        if (type == arg_text) {
            if (flags == flag_zero || prec >= 0) {
                return stop_at(percent, pending_none);
            }
            const auto* const s = static_cast<const char*>(take<arg_text>(ap));
            ++consumed;
            p = q;
            std::size_t known = unknown_size;
            if (s != nullptr) {
                const char* const plain = escape ? plain_end(s) : s + std::strlen(s);
                const auto n = static_cast<std::size_t>(plain - s);
                const std::size_t gap = width > n ? width - n : 0;
                if (*plain == '\0') {
                    if (n + gap <= static_cast<std::size_t>(end - o)) {
                        if (flags == 0) {
                            o = fill_at(o, ' ', gap);
                        }
                        copy_bytes(o, s, n);
                        o += n;
                        if (flags != 0) {
                            o = fill_at(o, ' ', gap);
                        }
                        continue;
                    }
                    known = n;
                }
            }
            st.text = s;
            st.text_size = known;
            return stop_at(percent, pending_string);
        }
        if (type == arg_double && (directive.length == len_none || directive.length == len_l)) {
            const double v = take<arg_double>(ap);
            ++consumed;
            p = q;
#if HLOG_HAS_UINT128
            // %.Nf for N up to 9 in a few dozen bytes: sign, up to 20 digits, point, fraction.
            const int digits = prec < 0 ? 6 : prec;
            if (digits <= 9 && static_cast<std::size_t>(end - o) >= 32 + width && is_finite(v) &&
                floats_native(st.floats_native)) {
                if (char* const next = write_fixed(o, v, digits, flags, width)) {
                    o = next;
                    continue;
                }
            }
#endif
            st.number = v;
            return stop_at(percent, pending_double);
        }
        return stop_at(percent, pending_none);
    }
}

// The general run: what run_fast stopped at, through a sink, with every directive the parser
// reads; then the fast loop again.
class general_run {
public:
    // `start` is where the message began in out's room, bytes before out.next included.
    general_run(format_out& out, const char* start, int caller_errno, bool escape) noexcept
        : sink_(out, start, escape), caller_errno_(caller_errno) {}

    std::size_t count() const noexcept { return sink_.count(); }

    void run(fast_state& st);

private:
    // `plain_size` as put_string takes it, for a %s the fast loop has measured.
    void convert(const conv_spec& directive, arg_type type, const arg_value& value,
                 std::size_t plain_size = unknown_size);
    bool convert_general(const char*& p, std::va_list* ap, int& consumed);
    // One or the other is called, as the platform has positional arguments or not.
    // cppcheck-suppress unusedPrivateFunction
    bool run_positional(const char* fmt, std::va_list* ap, int consumed);

    sink sink_;
    int caller_errno_;
    signed char floats_native_ = -1;  // asked once per message, at its first float
};

// One conversion, by hlog or, where c_library_writes says so, by the C library.
inline void general_run::convert(const conv_spec& directive, arg_type type, const arg_value& value,
                                 std::size_t plain_size) {
    if (c_library_writes(directive, type, value, floats_native_)) {
        c_library(sink_, directive, type, value, caller_errno_);
        return;
    }
    switch (class_of(directive.conv)) {
    case class_signed:
    case class_unsigned:
        put_integer(sink_, directive, type, value);
        return;
    case class_char:
    case class_wide_char:
        if (type == arg_wint) {
            put_wide_char(sink_, directive, static_cast<std::wint_t>(value.bits));
        } else {
            put_char(sink_, directive, value);
        }
        return;
    case class_string:
    case class_wide_string:
        if (type == arg_wide_text) {
            put_wide_string(sink_, directive, static_cast<const wchar_t*>(value.p));
        } else {
            put_string(sink_, directive, static_cast<const char*>(value.p), plain_size);
        }
        return;
    case class_pointer:
        put_pointer(sink_, directive, value.p);
        return;
    case class_count:
        // %n takes its pointer, as printf does, and stores nothing through it: a format that
        // can write to memory is the classic way in for one an attacker wrote.
        return;
    case class_float:
        put_double(sink_, directive, value.d);
        return;
    case class_none:
    case class_count_of_classes:
        break;
    }
    if (directive.conv == '%') {
        sink_.put('%');
    } else {
        put_unknown(sink_, directive);
    }
}

// The most positions a positional format may use here (glibc's NL_ARGMAX); a conversion past
// it ends the message. The first 64 are taken once, up front; one past them is taken again from
// the list each time it is used, past the ones before it.
constexpr int max_positions = 4096;
constexpr int kept_positions = 64;

// Positional formats: the types of every position first, then every argument in order, then
// each conversion from the array. Returns false where the message must end. Out of line: its
// frame holds the types of every position.
HLOG_NOINLINE inline bool general_run::run_positional(const char* fmt, std::va_list* ap,
                                                      int consumed) {
    arg_type types[max_positions + 1] = {};
    int highest = 0;
    int next = consumed + 1;
    const auto note = [&](int& ref, arg_type type) {
        if (ref == 0) {
            ref = next;
        }
        if (ref > max_positions) {
            return false;
        }
        next = ref + 1;
        if (types[ref] == arg_none) {
            types[ref] = type;
        }
        highest = ref > highest ? ref : highest;
        return true;
    };
    // First pass: types.
    for (const char* p = fmt; *p != '\0';) {
        if (*p++ != '%') {
            continue;
        }
        conv_spec directive;
        if (!parse_spec(p, directive)) {
            break;
        }
        if ((directive.width_arg >= 0 && !note(directive.width_arg, arg_int)) ||
            (directive.prec_arg >= 0 && !note(directive.prec_arg, arg_int))) {
            break;
        }
        const arg_type type = type_of(directive);
        if (type != arg_none && !note(directive.value_arg, type)) {
            break;
        }
    }
    // A position no conversion names is taken as an int.
    const auto type_at = [&](int position) {
        return types[position] == arg_none ? arg_int : types[position];
    };
    arg_value values[kept_positions + 1];
    for (int i = 0; i <= kept_positions; ++i) {
        values[i].bits = 0;
    }
    for (int i = consumed + 1; i <= highest && i <= kept_positions; ++i) {
        fetch(type_at(i), ap, values[i]);
    }
    const int first_walked = (consumed > kept_positions ? consumed : kept_positions) + 1;
    // Out through a reference: a union holding a long double, passed by value, draws a note on
    // GCC's changed ABI for it.
    const auto value_at = [&](int position, arg_value& value) {
        if (position <= kept_positions || position < first_walked) {
            value = position <= kept_positions ? values[position] : values[0];
            return;
        }
        std::va_list walk;
        va_copy(walk, *ap);
        for (int i = first_walked; i < position; ++i) {
            fetch(type_at(i), &walk, value);
        }
        fetch(type_at(position), &walk, value);
        va_end(walk);
    };
    // Second pass: the output.
    next = consumed + 1;
    arg_value value;
    const auto take_at = [&](int ref) -> const arg_value& {
        if (ref == 0) {
            ref = next;
        }
        next = ref + 1;
        value_at(ref, value);
        return value;
    };
    const char* p = fmt;
    for (;;) {
        const char* literal = p;
        p = literal_end(p);
        sink_.put(literal, static_cast<std::size_t>(p - literal));
        if (*p == '\0' || sink_.stopped()) {
            return true;
        }
        ++p;
        conv_spec directive;
        if (!parse_spec(p, directive)) {
            return false;
        }
        if (directive.width_arg >= 0) {
            if ((directive.width_arg == 0 ? next : directive.width_arg) > max_positions) {
                return false;
            }
            if (!apply_star_width(directive, static_cast<int>(take_at(directive.width_arg).bits))) {
                return false;
            }
        }
        if (directive.prec_arg >= 0) {
            if ((directive.prec_arg == 0 ? next : directive.prec_arg) > max_positions) {
                return false;
            }
            apply_star_prec(directive, static_cast<int>(take_at(directive.prec_arg).bits));
        }
        const arg_type type = type_of(directive);
        if (type == arg_none) {
            convert(directive, type, values[0]);
        } else if ((directive.value_arg == 0 ? next : directive.value_arg) > max_positions) {
            return false;
        } else {
            convert(directive, type, take_at(directive.value_arg));
        }
        if (sink_.stopped()) {
            return true;
        }
    }
}

// A conversion the fast path in run() leaves alone, from just past its '%': parsed whole, its
// arguments taken, written. False where the message must end.
inline bool general_run::convert_general(const char*& p, std::va_list* ap, int& consumed) {
    const char* const percent = p - 1;
    conv_spec directive;
    if (!parse_spec(p, directive)) {
        return false;
    }
    if (directive.value_arg != 0 || directive.width_arg > 0 || directive.prec_arg > 0) {
#if HLOG_PRINTF_POSITIONAL
        (void)run_positional(percent, ap, consumed);
#else
        c_library_rest(sink_, percent, ap, caller_errno_);
#endif
        return false;
    }
    if (directive.width_arg == 0) {
        ++consumed;
        if (!apply_star_width(directive, take<arg_int>(ap))) {
            return false;
        }
    }
    if (directive.prec_arg == 0) {
        apply_star_prec(directive, take<arg_int>(ap));
        ++consumed;
    }
    const arg_type type = type_of(directive);
    arg_value value;
    fetch(type, ap, value);
    if (type != arg_none) {
        ++consumed;
    }
    convert(directive, type, value);
    return true;
}

// What run_fast stopped at, through the sink: a run of text the room does not hold, or a
// conversion (its argument already taken when pending says so); then the fast loop again.
inline void general_run::run(fast_state& st) {
    floats_native_ = st.floats_native;
    for (;;) {
        sink_.advance(st.o);
        const char* p = st.p;
        if (*p != '%') {
            const char* const stop = literal_end(p);
            sink_.put(p, static_cast<std::size_t>(stop - p));
            p = stop;
        } else if (st.pending != pending_none) {
            // The fast loop reads only flags, width, precision and length, never a '*'.
            ++p;
            conv_spec directive;
            (void)parse_spec(p, directive);
            arg_value value;
            if (st.pending == pending_string) {
                value.p = st.text;
                convert(directive, arg_text, value, st.text_size);
            } else {
                value.d = st.number;
                convert(directive, arg_double, value);
            }
        } else if (p[1] == '%') {
            sink_.put('%');
            p += 2;
        } else {
            ++p;
            if (!convert_general(p, st.ap, st.consumed)) {
                return;
            }
        }
        if (sink_.stopped()) {
            return;
        }
        st.p = p;
        st.o = sink_.room_next();
        st.end = sink_.room_end();
        st.floats_native = floats_native_;
        if (run_fast(st)) {
            sink_.advance(st.o);
            return;
        }
        floats_native_ = st.floats_native;
    }
}

// A message past what run_fast could do alone, with a sink from there on.
HLOG_NOINLINE inline std::size_t format_rest(format_out& out, const char* start, fast_state& st,
                                             int caller_errno) {
    general_run run(out, start, caller_errno, st.escape);
    run.run(st);
    return run.count();
}

}  // namespace formatting
}  // namespace hlog_detail
