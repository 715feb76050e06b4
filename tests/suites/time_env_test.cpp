// HLOG_TIME as a user sets it: each case runs a program as a child with the variable set (or
// unset) and reads the time of each line it wrote, and its standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_child.hpp"
#include "log_line.hpp"
#include "time_shape.hpp"

namespace {

// The shape of every line's time, failing on a line with none.
std::vector<hlog_time> shapes_of(const std::string& out) {
    std::vector<hlog_time> shapes;
    for (const std::string& line : split_lines(out)) {
        line_time time;
        EXPECT_TRUE(parse_line_time(time_field_of(line), time)) << line;
        shapes.push_back(time.shape);
    }
    return shapes;
}

const char kRefusedTail[] =
    "\" is not a time format, so the time is written in whole seconds; accepted, in any case: "
    "seconds, ms, us, rfc3339, rfc3339-utc\n";

struct TimeVariableCase {
    const char* value;  // null: HLOG_TIME unset
    hlog_time shape;
    const char* refused;  // the value as the one line on standard error shows it; null: no line
};

const TimeVariableCase kTimeVariable[] = {
    {nullptr, hlog_time::HLOG_TIME_SECONDS, nullptr},
    {"", hlog_time::HLOG_TIME_SECONDS, nullptr},
    {"seconds", hlog_time::HLOG_TIME_SECONDS, nullptr},
    {"ms", hlog_time::HLOG_TIME_MS, nullptr},
    {"MS", hlog_time::HLOG_TIME_MS, nullptr},
    {"us", hlog_time::HLOG_TIME_US, nullptr},
    {"rfc3339", hlog_time::HLOG_TIME_RFC3339, nullptr},
    {"RFC3339", hlog_time::HLOG_TIME_RFC3339, nullptr},
    {"rfc3339-utc", hlog_time::HLOG_TIME_RFC3339_UTC, nullptr},
    {"Rfc3339-UTC", hlog_time::HLOG_TIME_RFC3339_UTC, nullptr},
    {"millis", hlog_time::HLOG_TIME_SECONDS, "millis"},
    {"ms ", hlog_time::HLOG_TIME_SECONDS, "ms "},
    {"rfc3339_utc", hlog_time::HLOG_TIME_SECONDS, "rfc3339_utc"},
    {"us\nms", hlog_time::HLOG_TIME_SECONDS, "us\\x0Ams"},
};

TEST(TimeVariable, ChoosesTheShapeOfEveryLineAndNamesAValueItDoesNotKnow) {
    for (const TimeVariableCase& c : kTimeVariable) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        const child_run run = run_with_variable(HLOG_DEMO_PATH, {}, "HLOG_TIME", c.value);
        ASSERT_TRUE(exited_zero(run)) << run.status;
        EXPECT_EQ(shapes_of(run.out), std::vector<hlog_time>(4, c.shape));
        if (c.refused == nullptr) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err, std::string("hlog: HLOG_TIME=\"") + c.refused + kRefusedTail);
        }
    }
}

struct TimeInCodeCase {
    std::vector<std::string> args;
    const char* variable;
    hlog_time shape;
};

const TimeInCodeCase kTimeInCode[] = {
    {{"time=1"}, "us", hlog_time::HLOG_TIME_MS},
    {{"time=0"}, "rfc3339", hlog_time::HLOG_TIME_SECONDS},
    {{"time_after=4"}, "ms", hlog_time::HLOG_TIME_RFC3339_UTC},
    {{"time=2", "time_after=3"}, "bogus", hlog_time::HLOG_TIME_RFC3339},
    {{"time=9"}, "us", hlog_time::HLOG_TIME_SECONDS},
};

TEST(TimeVariable, ASettingInCodeOverridesItBeforeOrAfterTheLoggerIsMade) {
    for (const TimeInCodeCase& c : kTimeInCode) {
        SCOPED_TRACE(c.args[0] + " over HLOG_TIME=" + c.variable);
        const child_run run =
            run_with_variable(HLOG_THRESHOLD_CHILD_PATH, c.args, "HLOG_TIME", c.variable);
        ASSERT_TRUE(exited_zero(run)) << run.status;
        EXPECT_EQ(shapes_of(run.out), std::vector<hlog_time>(6, c.shape));
        // A setting made before the logger means the variable is never read, nor refused.
        EXPECT_EQ(run.err.empty(),
                  c.args[0].rfind("time=", 0) == 0 || std::string(c.variable) != "bogus");
    }
}

}  // namespace
