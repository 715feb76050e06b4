// A program of many units, each logging lines of its own kind through the one logger. It is
// built header-only and compiled once, and each build must write the same lines.
#pragma once

class hlog;

hlog* log_numbers();
hlog* log_text();
hlog* log_settings();
hlog* log_shapes();
hlog* log_macros();
