// Including the header without using it must not warn either (unused internal functions).
#include "hlog.hpp"
