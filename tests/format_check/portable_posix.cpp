// The path macOS and the BSDs take, compiled where glibc's extras are at hand but poisoned: a
// use of any of them stops the build. The standard headers come first, since libstdc++'s own
// may name them.
#define HLOG_POSIX_PORTABLE 1

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#pragma GCC poison fwrite_unlocked fputs_unlocked fflush_unlocked fputc_unlocked
#pragma GCC poison __libc_single_threaded SYS_futex FUTEX_WAIT FUTEX_WAKE

#include "hlog.hpp"

int main() {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_ERR, "%d %s %zu", 1, "two", sizeof(int));
    return 0;
}
