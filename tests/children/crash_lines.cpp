// Calls hlog::flush_on_crash(), logs `lines` INFO lines (far more than the flush budget lets
// out, so the last of them wait in the buffer), then dies by `how`: abort, segv or terminate
// (an uncaught exception). Run by scripts/crash_flush_windows_test.sh:
//   crash_lines <how> <lines>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "hlog.hpp"

namespace {

#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("address", "undefined")))
#endif
void store_through_null() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    hlog::flush_on_crash();
    if (argc != 3) {
        std::fprintf(stderr, "crash_lines: <abort|segv|terminate> <lines>\n");
        return 64;
    }
    const long lines = std::atol(argv[2]);
    for (long seq = 0; seq < lines; ++seq) {
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "line #%ld", seq);
    }
    if (std::strcmp(argv[1], "abort") == 0) {
        std::abort();
    }
    if (std::strcmp(argv[1], "segv") == 0) {
        store_through_null();
    }
    if (std::strcmp(argv[1], "terminate") == 0) {
        throw std::runtime_error("nobody catches this");
    }
    return 100;
}
