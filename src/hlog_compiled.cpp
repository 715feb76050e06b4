// hlog compiled once: the one unit that defines what hlog.hpp only declares when every unit of
// the program defines HLOG_COMPILED. hlog::hlog_compiled is this unit, built as a static
// library; a build of another kind compiles it with the program's own flags, with
// HLOG_COMPILED defined as for every other unit.
#define HLOG_IMPLEMENTATION
#include "hlog.hpp"
