/*
 * Calls each unit's logging function in turn and compares the pointers they return with its own; a
 * mismatch shows as "no" in the last line, while the exit status stays 0.
 */
#include <hlog.hpp>

#include "units.hpp"

int main() {
    hlog* const here = hlog::getLogger();
    here->WRITE_LOG(hlog_level::HLOG_INFO, "main starts; %s", "the units follow");
    hlog* const numbers = log_numbers();
    hlog* const text = log_text();
    hlog* const settings = log_settings();
    hlog* const shapes = log_shapes();
    hlog* const macros = log_macros();
    here->WRITE_LOG(
        hlog_level::HLOG_CRIT, "one logger for every unit: %s",
        numbers == here && text == here && settings == here && shapes == here && macros == here
            ? "yes"
            : "no");
    return 0;
}
