// The program's one unit that defines hlog's parts when it is compiled once, by hand:
//   c++ -DHLOG_COMPILED -c hlog_unit.cpp, and -DHLOG_COMPILED for every other unit.
#define HLOG_IMPLEMENTATION
#include <hlog.hpp>
