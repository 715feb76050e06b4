/*
 * Logs a caller's string through hlog.
 */
#include "greeter.hpp"

void greet(const char* argument) {
    // Passed through %s, a '%' in argument stays literal.
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "first argument: %s", argument);
}
