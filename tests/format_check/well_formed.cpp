// Compiles cleanly under the same flags, so the other two fail for their format alone.
#include "hlog.hpp"

int main(int argc, char* argv[]) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "%d %s", argc, argc > 1 ? argv[1] : "");
    return 0;
}
