// Must not compile under -Wformat-security -Werror: text from outside used as the format.
#include "hlog.hpp"

int main(int argc, char* argv[]) {
    if (argc > 1) {
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, argv[1]);
    }
    return 0;
}
