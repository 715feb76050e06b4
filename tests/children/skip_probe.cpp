// Run by scripts/skip_notes_test.sh: one case that skips, its reason on two lines, linked with
// helpers/skip_notes.cpp as every suite is.
#include <gtest/gtest.h>

TEST(SkipNotes, LeavesItsReason) {
    GTEST_SKIP() << "a reason\non two lines";
}
