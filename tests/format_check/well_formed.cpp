// Compiles cleanly under the same flags, so the other two fail for their format alone. The
// C99 length modifiers must pass too: MinGW checks them against its own printf's dialect.
#include <cstddef>

#include "hlog.hpp"

int main(int argc, char* argv[]) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "%d %s %zu %lld", argc,
                                 argc > 1 ? argv[1] : "", sizeof(int), 1LL);
    return 0;
}
