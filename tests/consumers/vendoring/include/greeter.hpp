#pragma once

#include <hlog.hpp>

// Logs "first argument: <argument>" as a WARNING line.
void greet(const char* argument);
