/*
 * Logs numbers through printf-style conversions, covering integer lengths, flags, widths,
 * precisions, non-finite doubles and numbered arguments, then returns the logger for main to
 * compare.
 */
#include <hlog.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "units.hpp"

hlog* log_numbers() {
    hlog* const log = hlog::getLogger();
    log->WRITE_LOG(hlog_level::HLOG_INFO, "%d %i %u %ld %lld %hd %hhu %zu %jd %td", -42, 7,
                   4000000000u, -1234567890L, 9223372036854775807LL, static_cast<short>(-32768),
                   static_cast<unsigned char>(255), static_cast<std::size_t>(-1), std::intmax_t{-9},
                   std::ptrdiff_t{-3});
    // An asterisk takes the width from the argument before the value: by printf's rules 6, -5
    // gives "    -5", and 4, 9 with the minus flag gives "9   ".
    log->WRITE_LOG(hlog_level::HLOG_WARN,
                   "[%08x] [%-6u] [%+5d] [% d] [%#o] [%#X] [%.5d] [%*d] [%-*d]", 0xbeefu, 42u, 17,
                   3, 8u, 255u, 12, 6, -5, 4, 9);
    // At one decimal 9.96 rounds up to 10.0, and # keeps the point that %.0f would drop, so 1.0
    // gives "1.".
    log->WRITE_LOG(hlog_level::HLOG_INFO, "%f %.3f %e %.2E %g %G %10.4f %-9.1f| %#.0f %.0e",
                   3.14159265358979, -2.5, 6.02214076e23, 1.0e-10, 0.0001, 1e20, 2.0 / 3.0, 9.96,
                   1.0, 12345.0);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "%.17g %.9f %a %Lf %f %F", 0.1, 1e-7, 1.0, 2.5L,
                   -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN());
// Positions are POSIX's, and -Wpedantic holds formats to ISO C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    log->WRITE_LOG(hlog_level::HLOG_ERR, "positions: %2$s %1$d %3$.2f %2$s", 5, "two", 3.0);
#pragma GCC diagnostic pop
    return log;
}
