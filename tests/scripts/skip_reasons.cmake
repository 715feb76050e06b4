# CTest shows a skipped test's output, and with it the reason, only under -V. So each test that
# skips also leaves "<test>: <reason>" in a note of its own in a folder of the build (a
# GoogleTest suite through helpers/skip_notes.cpp, a script as it exits 77), and CTest runs this
# before the tests, to clear the notes, and after them, to print them:
#   cmake -DNOTES=<folder> -DSTEP=start|report -P skip_reasons.cmake
# It reports and never fails the run.
cmake_minimum_required(VERSION 3.14)

if(STEP STREQUAL "start")
    file(REMOVE_RECURSE "${NOTES}")
    file(MAKE_DIRECTORY "${NOTES}")
    return()
endif()

file(GLOB notes "${NOTES}/*.txt")
set(lines "")
foreach(note IN LISTS notes)
    file(READ "${note}" text)
    string(STRIP "${text}" text)
    string(APPEND lines "\n\t${text}")
endforeach()
if(NOT lines STREQUAL "")
    message("\nWhy they were skipped:${lines}")
endif()
