# Cross-builds hlog's demo and tests for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix), and lets CTest run them under wine (Debian's wine64):
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DGTest_DIR=<a GoogleTest built with this same file>/lib/cmake/GTest
# Wine keeps its Windows tree in HLOG_WINEPREFIX, under the build directory unless set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix flavour: std::thread and std::mutex come from winpthreads.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Linked statically, the programs run under wine without libstdc++'s DLLs copied beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(HLOG_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HLOG_WINE)
    if(NOT HLOG_WINEPREFIX)
        set(HLOG_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
    endif()
    # Headless and quiet: console programs need no display, and wine's own notes would mix
    # with the output the tests read.
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all "WINEPREFIX=${HLOG_WINEPREFIX}"
        DISPLAY= "${HLOG_WINE}")
endif()
