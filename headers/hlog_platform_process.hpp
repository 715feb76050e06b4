#pragma once

// What hlog asks of the process around it: the hooks it runs around fork(), and whether
// standard output is the journal's stream. Internal to hlog; include hlog.hpp.

#include <cstdio>
#include <cstdlib>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC || HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || \
    HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <pthread.h>
#include <sys/stat.h>
#endif

namespace hlog_detail {

// Runs the three hooks around every fork(), as pthread_atfork does; Windows has no fork.
inline bool at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    (void)prepare;
    (void)parent;
    (void)child;
    return true;
#else
    return pthread_atfork(prepare, parent, child) == 0;
#endif
}

// True when standard output is the journal's stream: systemd names a service's stream in
// JOURNAL_STREAM as "device:inode", and stdout must be that very file, not one the program
// was given later. May change errno. Never on Windows, where there is no journal.
inline bool stdout_is_journal() noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    return false;
#else
    // Read, not changed: a setenv racing with it is the program's race, as with any getenv.
    const char* named = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
    if (named == nullptr) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long device = std::strtoull(named, &end, 10);
    if (end == named || *end != ':') {
        return false;
    }
    const char* const inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0') {
        return false;
    }
    struct stat status {};
    const int descriptor = fileno(stdout);
    return descriptor >= 0 && fstat(descriptor, &status) == 0 &&
           static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
#endif
}

}  // namespace hlog_detail
