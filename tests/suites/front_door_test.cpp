// HLOG, HLOG_EVERY_N and HLOG_EVERY_T: the lines they write, the arguments they leave
// unevaluated, and the counts they keep across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "busy_stdout.hpp"
#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "run_together.hpp"
#include "time_shape.hpp"

namespace {

// Every test starts and ends with the default threshold, INFO, and source locations off.
class FrontDoor : public testing::Test {
protected:
    // The threshold and the source switch are set through hlog itself, not through an object the
    // test owns, so a value one test leaves behind would reach the next one.
    void SetUp() override {
        hlog::set_threshold(hlog_level::HLOG_INFO);
        hlog::set_source_location(false);
    }
    // GoogleTest runs this after a failed ASSERT too, so a test that stops halfway still hands on
    // the defaults.
    void TearDown() override {
        hlog::set_threshold(hlog_level::HLOG_INFO);
        hlog::set_source_location(false);
    }
};

// How often the arguments of each level's call were evaluated, DEBUG's first.
struct evaluations {
    int count[5] = {};
    // Returns the count after adding one, so a call evaluated once prints 1. That is why each
    // entry of kMessages ends in 1; a second evaluation would print 2.
    int at(int place) { return ++count[place]; }
};

// One call of each level; `seen` counts the evaluations of each call's argument.
void log_each_level(evaluations& seen) {
    HLOG(DEBUG, "debug %d", seen.at(0));
    HLOG(INFO, "info %d", seen.at(1));
    HLOG(WARN, "warning %d", seen.at(2));
    HLOG(ERR, "error %d", seen.at(3));
    HLOG(CRIT, "critical %d", seen.at(4));
}

// Runs from the lowest level to the highest, in the same order as kNames, kMessages and the calls
// of log_each_level. The tests use one index for all four, so a change to one order must be made
// in the others.
const hlog_level kLevels[] = {hlog_level::HLOG_DEBUG, hlog_level::HLOG_INFO, hlog_level::HLOG_WARN,
                              hlog_level::HLOG_ERR, hlog_level::HLOG_CRIT};
// The level as the parsed line gives it, without the padding to ten characters that the raw line
// has.
const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
const char* const kMessages[] = {"debug 1", "info 1", "warning 1", "error 1", "critical 1"};

TEST_F(FrontDoor, EvaluatesTheArgumentsOnlyOfTheLevelsTheThresholdWrites) {
    for (int threshold = 0; threshold < 5; ++threshold) {
        SCOPED_TRACE(kNames[threshold]);
        hlog::set_threshold(kLevels[threshold]);
        // Fresh for each threshold, so the counts and the numbers in the messages start again at 0
        // and 1.
        evaluations seen;
        stdout_capture capture;
        log_each_level(seen);
        const std::string out = capture.finish();
        std::vector<std::string> levels;
        std::vector<std::string> messages;
        for (int place = 0; place < 5; ++place) {
            // With the threshold at place 2, WARN, the counts must be 0, 0, 1, 1, 1: a dropped
            // call must not touch its argument, and a written one must evaluate it exactly once.
            EXPECT_EQ(seen.count[place], place >= threshold ? 1 : 0) << kNames[place];
            if (place >= threshold) {
                levels.emplace_back(kNames[place]);
                messages.emplace_back(kMessages[place]);
            }
        }
        EXPECT_EQ(field_of_each_line(out, &log_line::level), levels) << out;
        EXPECT_EQ(field_of_each_line(out, &log_line::message), messages) << out;
    }
}

// With source locations off, as they are by default, an HLOG line is the line WRITE_LOG writes.
TEST_F(FrontDoor, WritesTheLineWriteLogWrites) {
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    stdout_capture capture;
    // %05.1f rounds 3.14159 to 3.1 and pads it with zeros to five characters, giving 003.1; %x
    // turns 255 into ff.
    HLOG(WARN, "%s=%05.1f %x", "pi", 3.14159, 255);
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "%s=%05.1f %x", "pi", 3.14159, 255);
    HLOG(DEBUG, "no arguments");
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_DEBUG, "no arguments");
    const std::vector<std::string> lines = split_lines(capture.finish());
    // Must stop the test on failure, since the checks below index up to lines[3].
    ASSERT_EQ(lines.size(), 4u);
    // Lines come in pairs, HLOG's and then WRITE_LOG's, so the step is 2 and each is compared with
    // its neighbour.
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        // The first 21 characters are the time, 19 of them, and its two brackets. They are left
        // out because the second may change between the two calls.
        EXPECT_EQ(lines[i].substr(21), lines[i + 1].substr(21));
    }
    EXPECT_EQ(lines[0].substr(21), ":[WARNING   ]--[pi=003.1 ff]");
    EXPECT_EQ(lines[2].substr(21), ":[DEBUG     ]--[no arguments]");
}

// Has to stand above kSitedCalls, which copies it into a message: within one file such objects are
// initialized in the order they are defined.
const std::string kLong(6000, 'x');

// One HLOG line of each kind, each returning the line its call is on.
struct sited_call {
    const char* what;
    // A plain function pointer, so the lambdas in the table can capture nothing.
    int (*write)();
    // The level as it stands between the brackets, padded with spaces to ten characters.
    const char* field;
    std::string message;
};

const sited_call kSitedCalls[] = {
    {"HLOG",
     [] {
         // The return must stay directly below the call, here and in the other entries, because
         // __LINE__ - 1 stands for the line of the call.
         HLOG(WARN, "%s=%d", "answer", 42);
         return __LINE__ - 1;
     },
     "WARNING   ", "answer=42"},
    {"HLOG at DEBUG, over several lines of its own",
     [] {
         // The newline belongs to the format, not to an argument, and is expected in the output as
         // it is. The test therefore compares the whole output and does not split it into lines.
         HLOG(DEBUG, "first\nsecond %s", "line");
         return __LINE__ - 1;
     },
     "DEBUG     ", "first\nsecond line"},
    {"a message longer than a line finished on the stack",
     [] {
         HLOG(ERR, "%s", kLong.c_str());
         return __LINE__ - 1;
     },
     "ERROR     ", kLong},
    {"HLOG_EVERY_N",
     [] {
         // An n of 1 writes every call. The test runs this same site twice, with the stream free
         // and then busy, and a larger n could drop the second run.
         HLOG_EVERY_N(INFO, 1, "every %s", "call");
         return __LINE__ - 1;
     },
     "INFO      ", "every call"},
    {"HLOG_EVERY_T",
     [] {
         // An interval of 0 lets the second run through the same site write as well.
         HLOG_EVERY_T(CRIT, 0, "at most one a %s", "moment");
         return __LINE__ - 1;
     },
     "CRITICAL  ", "at most one a moment"},
};

// The source goes between the level and the message; the file is its base name, as __FILE__
// here is the path the build gave the compiler.
TEST_F(FrontDoor, ShowsTheBaseNameOfTheFileAndTheLineOfTheCallWhenAskedFor) {
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    for (const bool busy : {false, true}) {
        for (const sited_call& c : kSitedCalls) {
            SCOPED_TRACE(std::string(c.what) + (busy ? ", stream busy" : ", stream free"));
            int line = 0;
            hlog::set_source_location(true);
            const std::string out = output_of([&](hlog*) { line = c.write(); }, busy);
            hlog::set_source_location(false);
            // substr(21) throws on a shorter string, so a missing line has to end the test here.
            ASSERT_GE(out.size(), 21u);
            EXPECT_TRUE(is_time_text(out.substr(1, 19))) << out;
            EXPECT_EQ(out.substr(21), std::string(":[") + c.field + "]:[front_door_test.cpp:" +
                                          std::to_string(line) + "]--[" + c.message + "]\n");
        }
    }
}

// The field follows the level whatever the shape of the time before it.
TEST_F(FrontDoor, ShowsTheSourceAfterTheLevelInEveryShapeOfTheTime) {
    for (const hlog_time shape : kTimeShapes) {
        SCOPED_TRACE(time_pattern(shape));
        // The fixture does not reset the time format, so this test puts seconds back itself,
        // before any check.
        hlog::set_time_format(shape);
        hlog::set_source_location(true);
        int line = 0;
        const std::string out = output_of(
            [&](hlog*) {
                HLOG(INFO, "in shape %d", static_cast<int>(shape));
                line = __LINE__ - 1;
            },
            false);
        hlog::set_source_location(false);
        hlog::set_time_format(hlog_time::HLOG_TIME_SECONDS);
        const std::string time = time_field_of(out);
        line_time parsed;
        EXPECT_TRUE(parse_line_time(time, parsed)) << out;
        EXPECT_EQ(parsed.shape, shape) << out;
        // The time's length depends on the shape, so the cut is its size plus two brackets instead
        // of a fixed 21. The min keeps substr from throwing when the output is shorter than that.
        EXPECT_EQ(out.substr(std::min(out.size(), time.size() + 2)),
                  ":[INFO      ]:[front_door_test.cpp:" + std::to_string(line) + "]--[in shape " +
                      std::to_string(static_cast<int>(shape)) + "]\n");
    }
}

TEST_F(FrontDoor, ShowsNoSourceUnlessAskedForNorEverForWriteLog) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "stream busy" : "stream free");
        hlog::set_source_location(true);
        // WRITE_LOG runs with the switch on and HLOG, below, with it off; both must give the same
        // line without a source.
        const std::string shown = output_of(
            [](hlog* logger) { logger->WRITE_LOG(hlog_level::HLOG_WARN, "no source %d", 1); },
            busy);
        hlog::set_source_location(false);
        const std::string hidden = output_of([](hlog*) { HLOG(WARN, "no source %d", 1); }, busy);
        for (const std::string& out : {shown, hidden}) {
            ASSERT_GE(out.size(), 21u);
            EXPECT_EQ(out.substr(21), ":[WARNING   ]--[no source 1]\n");
        }
    }
    EXPECT_FALSE(hlog::source_location());
}

// Each instantiation is a call site of its own, with its own count.
template <int N>
int every_n_site(std::atomic<int>& evaluated) {
    // fetch_add hands each evaluation its own number, starting at 1, even when threads evaluate at
    // once. The test can then spot a repeated or missing evaluation from the text alone.
    HLOG_EVERY_N(INFO, N, "every %d: %d", N, evaluated.fetch_add(1) + 1);
    return 0;
}

constexpr int kThreads = 8;
constexpr int kCallsEach = 1000;
constexpr int kCalls = kThreads * kCallsEach;

// A site's lines, from kCalls calls made by kThreads threads at once.
struct site_run {
    std::vector<std::string> messages;
    int evaluated;
};

// Expects a site that has not been called before, as a site's count carries on from one call to
// the next. Running the same N twice in a process would not start again at call 0.
template <int N>
site_run run_every_n_site() {
    std::atomic<int> evaluated{0};
    stdout_capture capture;
    run_together(kThreads, [&](int) {
        for (int call = 0; call < kCallsEach; ++call) {
            every_n_site<N>(evaluated);
        }
    });
    return {field_of_each_line(capture.finish(), &log_line::message), evaluated.load()};
}

TEST_F(FrontDoor, EveryNWritesTheFirstCallAndEveryNthAfterAcrossThreads) {
    struct every_n_case {
        int n;
        site_run (*run)();
    };
    // N = 3 is left out because the threshold test below needs that site's count untouched. With
    // kCalls and kCalls + 1 only call 0 is written, as the next multiple of n is never reached.
    const every_n_case cases[] = {
        {7, run_every_n_site<7>},
        {2, run_every_n_site<2>},
        {1, run_every_n_site<1>},
        {0, run_every_n_site<0>},
        {-3, run_every_n_site<-3>},
        {kCalls, run_every_n_site<kCalls>},
        {kCalls + 1, run_every_n_site<kCalls + 1>},
    };
    for (const every_n_case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const site_run run = c.run();
        // The calls numbered 0, n, 2n, ... are written; an n below 2 writes every call.
        const int expected = c.n < 2 ? kCalls : (kCalls + c.n - 1) / c.n;
        // For n = 7 the division gives (8000 + 6) / 7 = 1143, the calls 0, 7, ... 7994. For n = 2
        // it gives 4000.
        EXPECT_EQ(static_cast<int>(run.messages.size()), expected);
        EXPECT_EQ(run.evaluated, expected);
        // Each written call evaluated its arguments once, and no two lines share a number.
        std::vector<bool> seen(static_cast<std::size_t>(expected) + 1, false);
        for (const std::string& message : run.messages) {
            int n = 0;
            int number = 0;
            ASSERT_EQ(std::sscanf(message.c_str(), "every %d: %d", &n, &number), 2) << message;
            EXPECT_EQ(n, c.n);
            // Guards the index into `seen`, which has one slot more than `expected` so that
            // numbers from 1 can be used directly.
            ASSERT_TRUE(number >= 1 && number <= expected) << message;
            // With as many lines as `expected`, each number in range and none repeated, every
            // number from 1 to `expected` must have appeared.
            EXPECT_FALSE(seen[static_cast<std::size_t>(number)]) << message;
            seen[static_cast<std::size_t>(number)] = true;
        }
    }
}

TEST_F(FrontDoor, EveryNCountsOnlyTheCallsTheThresholdLetsThrough) {
    std::atomic<int> evaluated{0};
    stdout_capture capture;
    hlog::set_threshold(hlog_level::HLOG_WARN);
    // These five INFO calls fall below WARN. If they were counted, the four calls after them would
    // be numbers 5 to 8 and only number 6 would be written. Uncounted, the four are 0 to 3, and 0
    // and 3 are written.
    for (int call = 0; call < 5; ++call) {
        every_n_site<3>(evaluated);
    }
    hlog::set_threshold(hlog_level::HLOG_INFO);
    for (int call = 0; call < 4; ++call) {
        every_n_site<3>(evaluated);
    }
    EXPECT_EQ(field_of_each_line(capture.finish(), &log_line::message),
              (std::vector<std::string>{"every 3: 1", "every 3: 2"}));
    EXPECT_EQ(evaluated.load(), 2);
}

// Each instantiation is a call site of its own; `Interval` makes the interval.
template <typename Interval>
void every_t_site(std::atomic<int>& evaluated) {
    // The interval may be a plain number, taken as seconds, or a std::chrono duration; the structs
    // below supply both kinds.
    HLOG_EVERY_T(INFO, Interval::get(), "written %d", evaluated.fetch_add(1) + 1);
}

struct an_hour {
    static double get() { return 3600; }
};
struct an_hour_as_duration {
    static std::chrono::hours get() { return std::chrono::hours(1); }
};

TEST_F(FrontDoor, EveryTWritesOneLineAnIntervalWhateverTheThreads) {
    std::atomic<int> evaluated{0};
    std::atomic<int> evaluated_as_duration{0};
    stdout_capture capture;
    run_together(kThreads, [&](int) {
        for (int call = 0; call < kCallsEach; ++call) {
            every_t_site<an_hour>(evaluated);
            every_t_site<an_hour_as_duration>(evaluated_as_duration);
        }
    });
    // Each of the two sites writes its first call only. Both lines read the same, so it does not
    // matter which site comes first.
    EXPECT_EQ(field_of_each_line(capture.finish(), &log_line::message),
              (std::vector<std::string>{"written 1", "written 1"}));
    EXPECT_EQ(evaluated.load(), 1);
    EXPECT_EQ(evaluated_as_duration.load(), 1);
}

struct twenty_ms {
    static std::chrono::milliseconds get() { return std::chrono::milliseconds(20); }
};
struct no_time {
    static double get() { return 0; }
};
struct less_than_none {
    static double get() { return -1.5; }
};
// Every ordered comparison with NaN is false, so a test of the form "elapsed >= interval" would
// silence the site after its first line. This case requires every call to be written.
struct not_a_number {
    static double get() { return std::nan(""); }
};

// A sleep lasts at least as long as asked, and the steady clock cannot go back, so every call
// here comes after its interval has passed.
TEST_F(FrontDoor, EveryTWritesAgainOnceTheIntervalHasPassed) {
    std::atomic<int> evaluated{0};
    stdout_capture capture;
    for (int call = 0; call < 3; ++call) {
        every_t_site<twenty_ms>(evaluated);
        // The 30 ms sleep is longer than the 20 ms interval, so the next call is already due.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(field_of_each_line(capture.finish(), &log_line::message),
              (std::vector<std::string>{"written 1", "written 2", "written 3"}));
}

TEST_F(FrontDoor, EveryTWithNoIntervalWritesEveryCall) {
    struct interval_case {
        const char* what;
        void (*site)(std::atomic<int>&);
    };
    const interval_case cases[] = {
        {"zero", every_t_site<no_time>},
        {"negative", every_t_site<less_than_none>},
        {"NaN", every_t_site<not_a_number>},
    };
    for (const interval_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> evaluated{0};
        stdout_capture capture;
        for (int call = 0; call < 3; ++call) {
            c.site(evaluated);
        }
        EXPECT_EQ(field_of_each_line(capture.finish(), &log_line::message),
                  (std::vector<std::string>{"written 1", "written 2", "written 3"}));
        // Threads that reach the site together each have their call written too.
        stdout_capture shared;
        run_together(kThreads, [&](int) {
            for (int call = 0; call < kCallsEach; ++call) {
                c.site(evaluated);
            }
        });
        EXPECT_EQ(field_of_each_line(shared.finish(), &log_line::message).size(),
                  static_cast<std::size_t>(kCalls));
        // The three calls made alone and the 8000 made by the threads share this counter, so 8003
        // evaluations are expected.
        EXPECT_EQ(evaluated.load(), kCalls + 3);
    }
}

TEST_F(FrontDoor, EveryTDoesNotCountTheCallsTheThresholdDrops) {
    // A new type gives every_t_site an instantiation of its own. The site of an_hour may already
    // have written in this process and would then stay silent for the rest of its hour.
    struct another_hour : an_hour {};
    std::atomic<int> evaluated{0};
    stdout_capture capture;
    hlog::set_threshold(hlog_level::HLOG_ERR);
    // Dropped by the threshold, this call must not start the hour. The next one is then written as
    // number 1, and the third falls within the hour and writes nothing.
    every_t_site<another_hour>(evaluated);
    hlog::set_threshold(hlog_level::HLOG_INFO);
    every_t_site<another_hour>(evaluated);
    every_t_site<another_hour>(evaluated);
    EXPECT_EQ(field_of_each_line(capture.finish(), &log_line::message),
              (std::vector<std::string>{"written 1"}));
}

// A call is one statement wherever a statement goes, an if without braces included.
TEST_F(FrontDoor, IsOneStatement) {
    stdout_capture capture;
    // The braces are left out on purpose: a macro that expanded to several statements, or to an if
    // that could take the else, would fail to compile or change which call runs. Round 0 writes
    // "then" and round 1 "else".
    for (int round = 0; round < 2; ++round)
        if (round == 0)
            HLOG(INFO, "then");
        else
            HLOG_EVERY_N(INFO, 1, "else");
    EXPECT_EQ(field_of_each_line(capture.finish(), &log_line::message),
              (std::vector<std::string>{"then", "else"}));
}

}  // namespace
