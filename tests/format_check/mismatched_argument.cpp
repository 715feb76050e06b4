// Must not compile under -Wformat -Werror: %d is given a string.
#include "hlog.hpp"

int main() {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "%d", "three");
    return 0;
}
