// A program that chooses its threshold and its time's shape in code: `threshold_child [first]
// [before=N] [after=N] [time=N] [time_after=N] [source=0|1]` calls hlog::set_threshold(N) before
// the logger is created and/or after, and hlog::set_time_format(N) likewise, then writes one
// line "level V" for each of the five levels and two values outside the enumeration. With
// `first`, its first calls, before any other, are HLOG(DEBUG, "first -1") and HLOG(INFO,
// "first 0"); `source` calls hlog::set_source_location before them. Exits 0, or 3
// when creating the logger changed errno.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hlog.hpp"

namespace {

// The number after `prefix` in `arg`, when `arg` starts with it.
template <class Enum>
bool option(const char* arg, const char* prefix, Enum& value) {
    const std::size_t size = std::strlen(prefix);
    if (std::strncmp(arg, prefix, size) != 0) {
        return false;
    }
    value = static_cast<Enum>(std::atoi(arg + size));
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "source=", 7) == 0) {
            hlog::set_source_location(std::atoi(argv[i] + 7) != 0);
        }
    }
    if (argc > 1 && std::strcmp(argv[1], "first") == 0) {
        HLOG(DEBUG, "first %d", -1);
        HLOG(INFO, "first %d", 0);
    }
    bool set_after = false;
    hlog_level after = hlog_level::HLOG_INFO;
    bool set_time_after = false;
    hlog_time time_after = hlog_time::HLOG_TIME_SECONDS;
    for (int i = 1; i < argc; ++i) {
        hlog_level level = hlog_level::HLOG_INFO;
        hlog_time shape = hlog_time::HLOG_TIME_SECONDS;
        if (option(argv[i], "before=", level)) {
            hlog::set_threshold(level);
        } else if (option(argv[i], "after=", level)) {
            set_after = true;
            after = level;
        } else if (option(argv[i], "time=", shape)) {
            hlog::set_time_format(shape);
        } else if (option(argv[i], "time_after=", shape)) {
            set_time_after = true;
            time_after = shape;
        }
    }
    errno = EDOM;
    hlog* logger = hlog::getLogger();
    const bool errno_kept = errno == EDOM;
    if (set_after) {
        hlog::set_threshold(after);
    }
    if (set_time_after) {
        hlog::set_time_format(time_after);
    }
    for (const int value : {-1, 0, 1, 2, 3, 7, -2}) {
        logger->WRITE_LOG(static_cast<hlog_level>(value), "level %d", value);
    }
    return errno_kept ? 0 : 3;
}
