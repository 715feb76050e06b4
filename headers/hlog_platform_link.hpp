#pragma once

// What the linker is told of how hlog is built into the program, so that a program whose units
// do not all build it one way fails to link where the linker can tell, the fault said by the
// name of the symbol it reports. Internal to hlog; include hlog.hpp.
//
// A unit compiled with HLOG_COMPILED refers to a symbol that only the unit with
// HLOG_IMPLEMENTATION defines: without that unit the link fails on it, and with two of them it
// is defined twice. A header-only unit defines another as an inline variable, and the unit with
// HLOG_IMPLEMENTATION defines it as a plain one: where the compiler gives an inline variable a
// definition that joins only its like (GCC's unique symbols on ELF, without link-time
// optimisation), a header-only unit beside that unit is a second definition. Elsewhere such a
// mix links, and the one definition the linker keeps of each part serves every unit. MSVC's
// linker compares a word each unit records instead.

#include "hlog_platform.hpp"

// The names, as the linker's message shows them.
#define HLOG_LINK_NEEDS_IMPLEMENTATION \
    hlog_compiled_mode_needs_exactly_one_unit_that_defines_HLOG_IMPLEMENTATION
#define HLOG_LINK_HEADER_ONLY_UNIT \
    hlog_every_unit_needs_HLOG_COMPILED_when_one_defines_HLOG_IMPLEMENTATION

// A reference the compiler keeps in the object though nothing reads it, so that the linker
// must find what it names.
#if defined(__GNUC__) || defined(__clang__)
#define HLOG_LINK_KEEP(reference, symbol)                          \
    namespace {                                                    \
    __attribute__((used)) const char* const reference = &(symbol); \
    }
#else
#define HLOG_LINK_KEEP(reference, symbol)
#endif

// In a header-only unit, a unit compiled with HLOG_COMPILED, and the unit with
// HLOG_IMPLEMENTATION.
#if defined(_MSC_VER) && !defined(__clang__)
#define HLOG_LINK_MARK_HEADER_ONLY __pragma(detect_mismatch("hlog_build", "header-only"))
#define HLOG_LINK_MARK_COMPILED __pragma(detect_mismatch("hlog_build", "compiled"))
#define HLOG_LINK_MARK_IMPLEMENTATION \
    __pragma(detect_mismatch(         \
        "hlog_build", "compiled")) extern "C" const char HLOG_LINK_NEEDS_IMPLEMENTATION = 0;
#else
#if defined(__ELF__)
#define HLOG_LINK_MARK_HEADER_ONLY                    \
    extern "C" {                                      \
    inline const char HLOG_LINK_HEADER_ONLY_UNIT = 0; \
    }                                                 \
    HLOG_LINK_KEEP(hlog_link_header_only, HLOG_LINK_HEADER_ONLY_UNIT)
#else
#define HLOG_LINK_MARK_HEADER_ONLY
#endif
#define HLOG_LINK_MARK_COMPILED                           \
    extern "C" const char HLOG_LINK_NEEDS_IMPLEMENTATION; \
    HLOG_LINK_KEEP(hlog_link_compiled, HLOG_LINK_NEEDS_IMPLEMENTATION)
#define HLOG_LINK_MARK_IMPLEMENTATION                         \
    extern "C" const char HLOG_LINK_NEEDS_IMPLEMENTATION = 0; \
    extern "C" const char HLOG_LINK_HEADER_ONLY_UNIT = 0;
#endif
