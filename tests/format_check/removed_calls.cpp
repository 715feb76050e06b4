// Built with -DHLOG_ACTIVE_LEVEL=WARN, at every optimisation: the calls below WARN leave no
// code, so a function that only they call needs no definition for the program to link, and
// nothing they would evaluate runs. The calls kept write their lines.
#include <cstdio>

#include "hlog.hpp"

int never_defined();

int main() {
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    HLOG(DEBUG, "debug %d", never_defined());
    HLOG(INFO, "info %d %d", never_defined(), [] { return never_defined(); }());
    HLOG_EVERY_N(INFO, never_defined(), "info %d", never_defined());
    HLOG_EVERY_T(DEBUG, never_defined(), "debug %d", never_defined());
    int evaluated = 0;
    HLOG(WARN, "kept %d", ++evaluated);
    HLOG_EVERY_N(ERR, 2, "kept %d", ++evaluated);
    HLOG_EVERY_T(CRIT, 60, "kept %d", ++evaluated);
    return evaluated == 3 ? 0 : 1;
}
