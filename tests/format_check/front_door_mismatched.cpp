// Must not compile under -Wformat -Werror, whether the call is kept or removed by
// HLOG_ACTIVE_LEVEL: %d is given a string. -DHLOG_CHECKED_<name> picks the call.
#include "hlog.hpp"

int main() {
#if defined(HLOG_CHECKED_HLOG)
    HLOG(DEBUG, "%d", "three");
#elif defined(HLOG_CHECKED_HLOG_EVERY_N)
    HLOG_EVERY_N(DEBUG, 3, "%d", "three");
#elif defined(HLOG_CHECKED_HLOG_EVERY_T)
    HLOG_EVERY_T(DEBUG, 3, "%d", "three");
#endif
    return 0;
}
