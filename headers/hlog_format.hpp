#pragma once

// hlog's own printf: expands a format and its arguments byte for byte as the platform's printf
// would, straight into a caller's buffer, and writes the control characters an argument brings
// as visible escapes. Internal to hlog; include hlog.hpp.
//
// What it does itself: %d %i %u %o %x %X %b %B %c %s %p and %%, the flags - + space # 0, width
// and precision (* included), the lengths hh h l ll z j t (and glibc's q Z and L on integers),
// and %f %F %e %E %g %G at any precision. %n takes its argument and stores nothing: a format
// that writes to memory is the classic way in for one an attacker made. A null format is
// written as "(null format)", where printf fails. What it leaves to the C library, one conversion
// at a time, is said in hlog_format_libc.hpp. %ls %lc go through wcrtomb, as printf's do.
// Positional formats (%1$s) are read into an array of values first and then formatted as above.
//
// The formatter by stage, each header below the one that uses it:
//   hlog_format.hpp         this face: format_message, and format_out (in hlog_format_sink.hpp)
//   hlog_format_engine.hpp  the fast loop and the general run, on the one parser
//   hlog_format_libc.hpp    what goes to the C library, and the one predicate that says so
//   hlog_format_int.hpp, hlog_format_float.hpp, hlog_format_text.hpp
//                           the conversions, free functions over a sink; the escape set
//   hlog_format_sink.hpp    the room, the sink, fills, a number's sign and pad
//   hlog_format_digits.hpp  digit tables and writers
//   hlog_format_spec.hpp    flags, the length x conversion table, the parser, argument fetch

#include <cstdarg>
#include <cstddef>

#include "hlog_format_engine.hpp"
#include "hlog_format_sink.hpp"

namespace hlog_detail {

// The message a null format gives: glibc's printf fails on one; a log line says what it met.
inline constexpr char null_format_marker[] = "(null format)";
inline const char* format_or_marker(const char* fmt) noexcept {
    return fmt != nullptr ? fmt : null_format_marker;
}

// format_message() on arguments of its own, which it takes: inline into its caller's frame.
HLOG_ALWAYS_INLINE inline std::size_t format_taking(format_out& out, const char* fmt,
                                                    std::va_list* args, int caller_errno,
                                                    bool escape) {
    char* const start = out.next;
    formatting::fast_state st{format_or_marker(fmt),    start,   out.end, args, 0, escape, -1,
                              formatting::pending_none, nullptr, 0.0};
    if (formatting::run_fast(st)) {
        out.next = st.o;
        return static_cast<std::size_t>(st.o - start);
    }
    return formatting::format_rest(out, start, st, caller_errno);
}

// Expands fmt with ap into out, byte for byte as this platform's printf would, except that with
// escape true the control characters an argument brings (C0 but tab, DEL, and UTF-8 C1
// 0xC2 0x80..0x9F) are written as visible escapes. errno is caller_errno for %m, and is left as
// it was. Returns the number of bytes the message took (what vsnprintf would return, after
// escaping), saturated at SIZE_MAX: past INT_MAX, where vsnprintf would fail, every byte is
// still written and counted. Where printf would fail (the format ends inside a conversion, a
// width or precision over INT_MAX, a position past 4,096) the message ends there; a wide character
// the locale cannot write makes its conversion write nothing. A null fmt is the text
// "(null format)". Never allocates. Does not call back into anything but drain.
inline std::size_t format_message(format_out& out, const char* fmt, std::va_list ap,
                                  int caller_errno, bool escape) {
    std::va_list args;
    va_copy(args, ap);
    const std::size_t size = format_taking(out, fmt, &args, caller_errno, escape);
    va_end(args);
    return size;
}

}  // namespace hlog_detail
