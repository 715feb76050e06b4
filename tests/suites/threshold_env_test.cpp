// HLOG_LEVEL as a user sets it: each case runs a program as a child with the variable set (or
// unset) and reads its standard output and standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "child_process.hpp"
#include "env_child.hpp"
#include "log_line.hpp"

namespace {

// Runs `program` with `args`, HLOG_LEVEL set to `level` (unset when null) and the rest of the
// environment as it is, standard error closed when `close_stderr`; waits up to ten seconds.
child_run run_child(const std::string& program, const std::vector<std::string>& args,
                    const char* level, bool close_stderr = false) {
    return run_with_variable(program, args, "HLOG_LEVEL", level, close_stderr);
}

// The level of each line, checking that every line is whole.
std::vector<std::string> levels_of(const std::string& out) {
    return field_of_each_line(out, &log_line::level);
}

const std::vector<std::string> kAll = {"INFO", "WARNING", "ERROR", "CRITICAL"};
const std::vector<std::string> kFromWarning = {"WARNING", "ERROR", "CRITICAL"};
const std::vector<std::string> kFromError = {"ERROR", "CRITICAL"};
const std::vector<std::string> kCritical = {"CRITICAL"};

struct LevelVariableCase {
    const char* value;  // null: HLOG_LEVEL unset
    std::vector<std::string> written;
    const char* refused;  // the value as the one line on standard error shows it; null: no line
};

const std::string kLong(100, 'x');
const std::string kLongShown = std::string(64, 'x') + "...";

const LevelVariableCase kLevelVariable[] = {
    {nullptr, kAll, nullptr},
    {"", kAll, nullptr},
    {"DEBUG", kAll, nullptr},
    {"debug", kAll, nullptr},
    {"INFO", kAll, nullptr},
    {"info", kAll, nullptr},
    {"WARNING", kFromWarning, nullptr},
    {"warning", kFromWarning, nullptr},
    {"Warning", kFromWarning, nullptr},
    {"WARN", kFromWarning, nullptr},
    {"wArN", kFromWarning, nullptr},
    {"ERROR", kFromError, nullptr},
    {"error", kFromError, nullptr},
    {"ErRoR", kFromError, nullptr},
    {"ERR", kFromError, nullptr},
    {"err", kFromError, nullptr},
    {"CRITICAL", kCritical, nullptr},
    {"critical", kCritical, nullptr},
    {"CRIT", kCritical, nullptr},
    {"Crit", kCritical, nullptr},
    // Anything else writes the default, every level from INFO up, and says so once.
    {"EROR", kAll, "EROR"},
    {"WARNINGS", kAll, "WARNINGS"},
    {"INF", kAll, "INF"},
    {"ERROR ", kAll, "ERROR "},
    {" error", kAll, " error"},
    {"2", kAll, "2"},
    {"HLOG_ERR", kAll, "HLOG_ERR"},
    {"OFF", kAll, "OFF"},
    {"DEBUGGING", kAll, "DEBUGGING"},
    {"\xC4\xB0NFO", kAll, "\xC4\xB0NFO"},  // a capital dotted I, as a Turkish locale upcases i
    {"ERR\nOR", kAll, "ERR\\x0AOR"},
    {kLong.c_str(), kAll, kLongShown.c_str()},
};

TEST(LevelVariable, WritesTheLevelsItNamesAndRefusesAnythingElseInOneLine) {
    for (const LevelVariableCase& c : kLevelVariable) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"");
        const child_run run = run_child(HLOG_DEMO_PATH, {}, c.value);
        EXPECT_TRUE(exited_zero(run)) << run.status;
        EXPECT_EQ(levels_of(run.out), c.written) << run.out;
        if (c.refused == nullptr) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
        EXPECT_NE(run.err.find(std::string("HLOG_LEVEL=\"") + c.refused + "\""), std::string::npos)
            << run.err;
        for (const char* accepted :
             {"DEBUG", "INFO", "WARNING", "WARN", "ERROR", "ERR", "CRITICAL", "CRIT"}) {
            EXPECT_NE(run.err.find(accepted), std::string::npos) << accepted << ": " << run.err;
        }
    }
}

struct InCodeCase {
    const char* what;
    const char* variable;
    std::vector<std::string> args;
    std::vector<std::string> written;  // the `V` of each "level V" line
};

// The helper writes DEBUG (-1), the levels 0 to 3, then 7 and -2, which are outside the
// enumeration; with `first`, two HLOG lines "first -1" (DEBUG) and "first 0" (INFO) before any
// other call.
const std::vector<std::string> kFromInfo = {"0", "1", "2", "3", "7", "-2"};
const std::vector<std::string> kFromDebug = {"-1", "0", "1", "2", "3", "7", "-2"};

const InCodeCase kInCode[] = {
    {"unset, DEBUG is not written", nullptr, {}, kFromInfo},
    {"DEBUG is written when the variable asks for it", "DEBUG", {}, kFromDebug},
    {"an HLOG(DEBUG) that is the program's first call is written when the variable asks",
     "debug",
     {"first"},
     {"-1", "0", "-1", "0", "1", "2", "3", "7", "-2"}},
    {"an HLOG(DEBUG) that is the program's first call is dropped by default",
     nullptr,
     {"first"},
     {"0", "0", "1", "2", "3", "7", "-2"}},
    {"an HLOG(INFO) that is the program's first call is dropped by a higher threshold",
     "WARN",
     {"first"},
     {"1", "2", "3", "7", "-2"}},
    {"a threshold from the variable never drops a value outside the enumeration",
     "CRITICAL",
     {},
     {"3", "7", "-2"}},
    {"set before the logger exists, the code wins over the variable",
     "ERROR",
     {"before=0"},
     kFromInfo},
    {"set to DEBUG before the logger exists, the code wins over the variable",
     "ERROR",
     {"before=-1"},
     kFromDebug},
    {"set before the logger exists, a higher one wins too", "INFO", {"before=3"}, {"3", "7", "-2"}},
    {"a variable the code overrides is not read, so not refused",
     "EROR",
     {"before=2"},
     {"2", "3", "7", "-2"}},
    {"set after the logger exists, the code overrides the variable",
     "CRITICAL",
     {"after=1"},
     {"1", "2", "3", "7", "-2"}},
    {"a value outside the enumeration set in code writes the default, from INFO up",
     "ERROR",
     {"before=9"},
     kFromInfo},
};

TEST(LevelVariable, YieldsToAThresholdSetInCode) {
    for (const InCodeCase& c : kInCode) {
        SCOPED_TRACE(c.what);
        const child_run run = run_child(HLOG_THRESHOLD_CHILD_PATH, c.args, c.variable);
        EXPECT_TRUE(exited_zero(run)) << run.status;
        std::vector<std::string> written;
        for (const std::string& line : split_lines(run.out)) {
            log_line parsed;
            EXPECT_TRUE(parse_log_line(line, parsed)) << line;
            written.push_back(parsed.message.substr(parsed.message.find(' ') + 1));
        }
        EXPECT_EQ(written, c.written) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// The helper exits 3 when getLogger() changed errno; a refusal that cannot be written (standard
// error closed) is the likeliest way to change it.
TEST(LevelVariable, ARefusedValueLeavesErrnoAsTheCallerHadIt) {
    for (const bool close_stderr : {false, true}) {
        SCOPED_TRACE(close_stderr ? "standard error closed" : "standard error open");
        const child_run run = run_child(HLOG_THRESHOLD_CHILD_PATH, {}, "EROR", close_stderr);
        EXPECT_TRUE(exited_zero(run)) << run.status;
        EXPECT_EQ(split_lines(run.out).size(), 6u) << run.out;  // DEBUG is not written
    }
}

struct SourceVariableCase {
    const char* value;  // null: HLOG_SOURCE unset
    std::vector<std::string> args;
    bool shown;
    const char* refused;  // the value as the one line on standard error shows it; null: no line
};

const SourceVariableCase kSourceVariable[] = {
    {nullptr, {}, false, nullptr},
    {"", {}, false, nullptr},
    {"1", {}, true, nullptr},
    {"on", {}, true, nullptr},
    {"True", {}, true, nullptr},
    {"YES", {}, true, nullptr},
    {"0", {}, false, nullptr},
    {"OFF", {}, false, nullptr},
    {"false", {}, false, nullptr},
    {"no", {}, false, nullptr},
    // Anything else leaves the source off and says so once.
    {"2", {}, false, "2"},
    {"enabled", {}, false, "enabled"},
    {" 1", {}, false, " 1"},
    {"1\n", {}, false, "1\\x0A"},
    // The code overrides the variable, which is then not read, so not refused either.
    {"0", {"source=1"}, true, nullptr},
    {"1", {"source=0"}, false, nullptr},
    {"maybe", {"source=1"}, true, nullptr},
};

// The helper's first call, HLOG(INFO, "first 0"), shows its source or not; its WRITE_LOG lines
// never do.
TEST(SourceVariable, ShowsTheSourceOfHlogLinesWhenItOrTheCodeSaysSo) {
    for (const SourceVariableCase& c : kSourceVariable) {
        SCOPED_TRACE(
            (c.value == nullptr ? std::string("unset") : std::string("\"") + c.value + "\"") +
            (c.args.empty() ? "" : " " + c.args[0]));
        std::vector<std::string> args = {"first"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const child_run run =
            run_with_variable(HLOG_THRESHOLD_CHILD_PATH, args, "HLOG_SOURCE", c.value);
        EXPECT_TRUE(exited_zero(run)) << run.status;
        const std::vector<std::string> lines = split_lines(run.out);
        ASSERT_EQ(lines.size(), 7u) << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            log_line parsed;
            ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
            if (i == 0 && c.shown) {
                EXPECT_EQ(parsed.source.rfind("threshold_child.cpp:", 0), 0u) << lines[i];
                EXPECT_GT(std::atoi(parsed.source.c_str() + 20), 0) << lines[i];
            } else {
                EXPECT_EQ(parsed.source, "") << lines[i];
            }
        }
        if (c.refused == nullptr) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
        EXPECT_NE(run.err.find(std::string("HLOG_SOURCE=\"") + c.refused + "\""), std::string::npos)
            << run.err;
    }
}

}  // namespace
