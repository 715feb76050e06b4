// Compiles cleanly under the format checks, with every call kept and with them removed, so the
// mismatched calls fail for their format alone. The level names are macros of other headers
// too (curses' ERR, a build's -DDEBUG); a call names its level all the same.
#define DEBUG 1
#define ERR (-1)

#include <chrono>
#include <cstddef>

#include "hlog.hpp"

int main(int argc, char* argv[]) {
    const char* const name = argc > 1 ? argv[1] : "";
    HLOG(DEBUG, "%d %s %zu %lld", argc, name, sizeof(int), 1LL);
    HLOG(INFO, "no arguments");
    HLOG(ERR, "%s", name);
    HLOG_EVERY_N(WARN, 10, "%d", argc);
    HLOG_EVERY_T(CRIT, 1.5, "%s", name);
    HLOG_EVERY_T(DEBUG, std::chrono::milliseconds(100), "%d", argc);
    return 0;
}
