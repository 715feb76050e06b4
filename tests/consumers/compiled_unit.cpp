// A second unit of a consumer that links hlog::hlog_compiled: the target gives it HLOG_COMPILED,
// and its one call links against the library's definitions.
#if !defined(HLOG_COMPILED)
#error "hlog::hlog_compiled did not give its consumer HLOG_COMPILED"
#endif

#include <hlog.hpp>

void log_nothing();
void log_nothing() {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "never called");
}
