#pragma once

// What hlog::flush_on_crash() adds: the lines still in standard output's buffer reach the
// operating system when the process dies of a crash signal or SIGTERM, or leaves through
// std::quick_exit. Until it is called nothing here runs, and no signal's disposition is
// touched. Internal to hlog; include hlog.hpp.

#include <cstdio>

#include "hlog_platform.hpp"
#include "hlog_stream.hpp"

namespace hlog_detail {

class crash_flush {
public:
    // Sets it up once a process; a later call, or one racing with the first, changes nothing
    // and returns once the first has finished.
    static void install() noexcept {
        static const bool installed = install_once();
        (void)installed;
    }

private:
    // Where the platform's handler can write the buffer out as the process dies, it is
    // installed. Elsewhere nothing is installed: every line is flushed as it is written, as
    // an error line is, and what the buffer holds now goes out at once.
    static bool install_once() noexcept {
        // cppcheck-suppress knownConditionTrueFalse ; a constant of the platform
        if (death_flush::available) {
            death_flush::install();
        } else {
            stdout_writer::flush_every_line();
            (void)std::fflush(stdout);
        }
        return true;
    }
};

}  // namespace hlog_detail
