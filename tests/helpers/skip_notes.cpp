// Linked into every GoogleTest suite: CTest shows a skipped test's output only under -V, so each
// GTEST_SKIP() also leaves "<test>: <reason>" in a note of its own in HLOG_SKIP_NOTES, a folder
// of the build, and CTest prints the notes after the run (tests/scripts/skip_reasons.cmake).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class skip_notes final : public testing::EmptyTestEventListener {
    // The name is kept as the test starts: GoogleTest calls OnTestPartResult holding the lock
    // that current_test_info() takes.
    void OnTestStart(const testing::TestInfo& test) override {
        name = std::string(test.test_suite_name()) + "." + test.name();
    }
    void OnTestEnd(const testing::TestInfo& /*test*/) override { name = "a suite's set-up"; }

    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (!result.skipped()) {
            return;
        }
        // GoogleTest's message is "Skipped", then the test's own words on the lines after.
        std::string why = result.message();
        const std::string heading = "Skipped";
        if (why.compare(0, heading.size(), heading) == 0) {
            why.erase(0, heading.size());
        }
        for (char& c : why) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        why.erase(0, why.find_first_not_of(' '));
        why.erase(why.find_last_not_of(' ') + 1);
        if (why.empty()) {
            why = "(the test gave no reason)";
        }

        // A parameterised test's name holds '/', which a file name cannot.
        std::string file = name;
        for (char& c : file) {
            if (c == '/') {
                c = '_';
            }
        }
        std::FILE* note =
            std::fopen((std::string(HLOG_SKIP_NOTES "/") + file + ".txt").c_str(), "w");
        if (note != nullptr) {
            std::fprintf(note, "%s: %s\n", name.c_str(), why.c_str());
            std::fclose(note);
        }
    }

    std::string name = "a suite's set-up";
};

// Registered before main, so gtest_main needs no change.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new skip_notes);
    return true;
}();

}  // namespace
