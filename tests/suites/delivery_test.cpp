// When lines reach the operating system: before a crash, while the program is quiet, at a low
// steady rate, and whole when several processes share one unbuffered pipe. Each test runs the
// log child with its standard output a regular file or a pipe and reads what arrived.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_line.hpp"

namespace {

class Delivery : public testing::TestWithParam<sink_kind> {};

INSTANTIATE_TEST_SUITE_P(ToFileOrPipe, Delivery, testing::Values(sink_kind::file, sink_kind::pipe),
                         [](const testing::TestParamInfo<sink_kind>& info) {
                             return sink_name(info.param);
                         });

struct EndingCase {
    const char* how;
    int signal;     // the signal that ends the child, or 0
    int exit_code;  // its exit status when no signal does
};

const EndingCase kEndings[] = {
    {"abort", SIGABRT, 0},
    {"segv", SIGSEGV, 0},
    {"sigkill", SIGKILL, 0},
    {"exit", 0, 3},
};

void check_ending(const EndingCase& ending, sink_kind kind) {
    output_sink out(kind);
    // The sanitizers' own SIGSEGV handlers would turn the signal into a report and an exit.
    const std::string no_segv_handler = "handle_segv=0:detect_leaks=0";
    const pid_t pid = start_child(log_child({"crash", ending.how}), out.child_end(),
                                  {sanitizer_options("ASAN_OPTIONS", no_segv_handler),
                                   sanitizer_options("TSAN_OPTIONS", no_segv_handler)});
    const child_end end = wait_child(pid, milliseconds(10000));
    ASSERT_TRUE(out.read_to_end(milliseconds(5000)));
    if (ending.signal != 0) {
        EXPECT_TRUE(end.finished && WIFSIGNALED(end.status) &&
                    WTERMSIG(end.status) == ending.signal)
            << describe(end);
    } else {
        EXPECT_TRUE(end.finished && WIFEXITED(end.status) &&
                    WEXITSTATUS(end.status) == ending.exit_code)
            << describe(end);
    }
    const std::vector<std::string> lines = split_lines(out.text());
    ASSERT_EQ(lines.size(), 3u) << "arrived:\n" << out.text();
    const char* const levels[] = {"INFO", "WARNING", "ERROR"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        log_line parsed;
        ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
        EXPECT_EQ(parsed.level, levels[i]);
        EXPECT_EQ(parsed.message, "last words " + std::to_string(i + 1));
    }
    EXPECT_EQ(out.text().back(), '\n');
}

TEST_P(Delivery, LinesWrittenJustBeforeTheProcessDiesAreAllThereAndWhole) {
    for (const EndingCase& ending : kEndings) {
        SCOPED_TRACE(ending.how);
        check_ending(ending, GetParam());
    }
}

TEST_P(Delivery, StartUpLinesAreReadableWhileTheProgramWaits) {
    constexpr int kLines = 20;
    output_sink out(GetParam());
    const pid_t pid = start_child(log_child({"startup", std::to_string(kLines)}), out.child_end());
    const bool all_there = out.wait_for(
        [](const std::string& text) {
            return std::count(text.begin(), text.end(), '\n') >= kLines;
        },
        milliseconds(3000));
    const bool running = still_running(pid);
    wait_child(pid, milliseconds(0));
    EXPECT_TRUE(running) << "the child should still be sleeping";
    ASSERT_TRUE(all_there) << "arrived while the child slept:\n" << out.text();
    const std::vector<std::string> lines = split_lines(out.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        log_line parsed;
        ASSERT_TRUE(parse_log_line(lines[static_cast<std::size_t>(i)], parsed)) << lines[i];
        EXPECT_EQ(parsed.message, "starting, step " + std::to_string(i));
    }
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Each line carries the moment it was written; the test notes the moment it read it.
TEST_P(Delivery, EachLineAtALowSteadyRateArrivesWithinAboutASecond) {
    constexpr int kPerSecond = 20;
    constexpr int kSeconds = 2;
    constexpr long long kBoundNs = 1000000000LL;
    output_sink out(GetParam());
    const pid_t pid =
        start_child(log_child({"steady", std::to_string(kPerSecond), std::to_string(kSeconds)}),
                    out.child_end());
    std::vector<long long> arrival;
    std::size_t complete = 0;
    out.wait_for(
        [&](const std::string& text) {
            const long long now = monotonic_ns();
            for (std::size_t end = text.find('\n', complete); end != std::string::npos;
                 end = text.find('\n', complete)) {
                arrival.push_back(now);
                complete = end + 1;
            }
            return arrival.size() >= static_cast<std::size_t>(kPerSecond * kSeconds);
        },
        milliseconds(kSeconds * 1000 + 5000));
    const child_end end = wait_child(pid, milliseconds(2000));
    EXPECT_TRUE(exited_zero(end)) << describe(end);

    const std::vector<std::string> lines = split_lines(out.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPerSecond * kSeconds));
    ASSERT_EQ(arrival.size(), lines.size());
    std::size_t late = 0;
    long long worst = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        log_line parsed;
        ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
        int seq = -1;
        long long written = 0;
        ASSERT_EQ(std::sscanf(parsed.message.c_str(), "steady #%d at %lld", &seq, &written), 2)
            << lines[i];
        EXPECT_EQ(seq, static_cast<int>(i));
        late += arrival[i] - written > kBoundNs ? 1 : 0;
        worst = std::max(worst, arrival[i] - written);
    }
    EXPECT_EQ(late, 0u) << "lines that arrived over a second after they were written; the "
                        << "latest arrived " << worst / 1000000 << " ms after";
}

// A child's buffering: set by the program (setvbuf) or from outside (stdbuf).
struct BufferingCase {
    const char* name;
    const char* mode;    // the log child's argument: none, line or default
    const char* stdbuf;  // the stdbuf option that sets it from outside, or nullptr
};

void PrintTo(const BufferingCase& buffering, std::ostream* out) {
    *out << buffering.name;
}

std::vector<std::string> with_buffering(const BufferingCase& buffering,
                                        std::vector<std::string> args) {
    std::vector<std::string> argv = log_child(std::move(args));
    if (buffering.stdbuf != nullptr) {
        argv.insert(argv.begin(), {"stdbuf", buffering.stdbuf});
    }
    return argv;
}

// Why this machine cannot run the case, or nullptr. stdbuf works through LD_PRELOAD, which a
// sanitizer's runtime refuses to follow.
const char* cannot_run(const BufferingCase& buffering) {
    if (buffering.stdbuf == nullptr) {
        return nullptr;
    }
    if (sanitized_build()) {
        return "stdbuf cannot preload into a sanitized program";
    }
    if (std::system("stdbuf --version >/dev/null 2>&1") != 0) {
        return "stdbuf is not installed";
    }
    return nullptr;
}

class UnbufferedOrLineBuffered : public testing::TestWithParam<BufferingCase> {};

INSTANTIATE_TEST_SUITE_P(Streams, UnbufferedOrLineBuffered,
                         testing::Values(BufferingCase{"setvbuf_IONBF", "none", nullptr},
                                         BufferingCase{"stdbuf_o0", "default", "-o0"},
                                         BufferingCase{"setvbuf_IOLBF", "line", nullptr},
                                         BufferingCase{"stdbuf_oL", "default", "-oL"}),
                         [](const testing::TestParamInfo<BufferingCase>& info) {
                             return std::string(info.param.name);
                         });

// Four processes, first with one writing thread each, then with three, share one pipe; every
// line is one write no longer than the pipe writes atomically, so none can be cut by another's.
TEST_P(UnbufferedOrLineBuffered, ProcessesSharingOnePipeTearNoLine) {
    const BufferingCase& buffering = GetParam();
    if (const char* reason = cannot_run(buffering)) {
        GTEST_SKIP() << reason;
    }
    constexpr int kProcesses = 4;
    constexpr int kLines = 1500;
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s) a process");
        output_sink out(sink_kind::pipe);
        std::vector<pid_t> pids;
        for (int p = 0; p < kProcesses; ++p) {
            pids.push_back(start_child(
                with_buffering(buffering, {"burst", buffering.mode, std::to_string(p),
                                           std::to_string(threads), std::to_string(kLines)}),
                out.child_end()));
        }
        const bool ended = out.read_to_end(milliseconds(30000));
        for (const pid_t pid : pids) {
            const child_end end = wait_child(pid, milliseconds(1000));
            EXPECT_TRUE(exited_zero(end)) << describe(end);
        }
        ASSERT_TRUE(ended);

        // A whole line has its writer's filler letter, of the length it wrote; each writer's
        // whole lines come in its order, and none is missing.
        std::map<int, int> next_seq;
        const char* const levels[] = {"INFO", "WARNING", "ERROR"};
        std::size_t torn = 0;
        std::size_t out_of_order = 0;
        std::string first_torn;
        const std::vector<std::string> lines = split_lines(out.text());
        for (const std::string& line : lines) {
            log_line parsed;
            int writer = -1;
            int seq = -1;
            int consumed = 0;
            const bool whole =
                parse_log_line(line, parsed) &&
                std::sscanf(parsed.message.c_str(), "w%d #%d %n", &writer, &seq, &consumed) == 2 &&
                seq >= 0 && parsed.level == levels[seq % 3] &&
                parsed.message.size() - static_cast<std::size_t>(consumed) ==
                    static_cast<std::size_t>(200 + (seq * 131 + writer * 17) % 1500) &&
                parsed.message.find_first_not_of(static_cast<char>('a' + (writer / 100) % 26),
                                                 static_cast<std::size_t>(consumed)) ==
                    std::string::npos;
            if (!whole) {
                if (torn++ == 0) {
                    first_torn = line.substr(0, 200);
                }
                continue;
            }
            out_of_order += seq != next_seq[writer] ? 1 : 0;
            next_seq[writer] = seq + 1;
        }
        EXPECT_EQ(torn, 0u) << "torn lines, of " << lines.size() << "; the first: " << first_torn;
        EXPECT_EQ(out_of_order, 0u) << "lines out of their writer's order or after a lost one";
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * threads * kLines));
        EXPECT_EQ(next_seq.size(), static_cast<std::size_t>(kProcesses * threads)) << "writers";
    }
}

// The child writes a line only when the test sends it a byte, and then waits for the next: a
// line still in the child's buffer would never arrive.
TEST_P(UnbufferedOrLineBuffered, EachLineIsOutBeforeTheNextIsWritten) {
    const BufferingCase& buffering = GetParam();
    if (const char* reason = cannot_run(buffering)) {
        GTEST_SKIP() << reason;
    }
    constexpr int kLines = 10;
    for (const sink_kind kind : {sink_kind::file, sink_kind::pipe}) {
        SCOPED_TRACE(sink_name(kind));
        output_sink out(kind);
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const pid_t pid = start_child(
            with_buffering(buffering, {"paced", buffering.mode, std::to_string(kLines)}),
            out.child_end(), {}, go[0]);
        close(go[0]);
        for (int i = 0; i < kLines; ++i) {
            ASSERT_EQ(write(go[1], "x", 1), 1);
            const bool arrived = out.wait_for(
                [i](const std::string& text) {
                    return std::count(text.begin(), text.end(), '\n') > i;
                },
                milliseconds(3000));
            if (!arrived) {
                close(go[1]);
                wait_child(pid, milliseconds(0));
                FAIL() << "line " << i << " has not arrived; so far:\n" << out.text();
            }
        }
        close(go[1]);
        const child_end end = wait_child(pid, milliseconds(5000));
        EXPECT_TRUE(exited_zero(end)) << describe(end);
        const std::vector<std::string> lines = split_lines(out.arrived());
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
        for (int i = 0; i < kLines; ++i) {
            log_line parsed;
            ASSERT_TRUE(parse_log_line(lines[static_cast<std::size_t>(i)], parsed));
            EXPECT_EQ(parsed.message, "paced #" + std::to_string(i));
        }
    }
}

// What strace records of the child's writes to standard output: the size of each.
std::vector<long> stdout_write_sizes(const std::string& trace) {
    std::vector<long> sizes;
    std::map<std::string, bool> pending;  // by thread id: a write to 1 left unfinished
    for (const std::string& line : split_lines(trace)) {
        const std::string tid = line.substr(0, line.find(' '));
        const bool starts = line.find(" write(1, ") != std::string::npos;
        const bool resumes = line.find("<... write resumed>") != std::string::npos;
        if (starts && line.find("<unfinished ...>") != std::string::npos) {
            pending[tid] = true;
            continue;
        }
        if (starts || (resumes && pending[tid])) {
            pending[tid] = false;
            const std::size_t equals = line.rfind("= ");
            sizes.push_back(equals == std::string::npos ? -1
                                                        : std::atol(line.c_str() + equals + 2));
        }
    }
    return sizes;
}

TEST(DeliveryTrace, WithAnUnbufferedStreamEachLineIsExactlyOneWrite) {
    constexpr int kLines = 150;
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        output_sink out(sink_kind::file);
        const traced_run run = run_traced(
            log_child({"burst", "none", "0", std::to_string(threads), std::to_string(kLines)}),
            "write", out, milliseconds(20000));
        if (!run.why_not.empty()) {
            GTEST_SKIP() << run.why_not;
        }
        ASSERT_TRUE(exited_zero(run.end)) << describe(run.end) << "\n" << run.trace.substr(0, 2000);

        std::vector<long> line_sizes;
        for (const std::string& line : split_lines(out.arrived())) {
            line_sizes.push_back(static_cast<long>(line.size() + 1));
        }
        ASSERT_EQ(line_sizes.size(), static_cast<std::size_t>(threads * kLines));
        std::vector<long> write_sizes = stdout_write_sizes(run.trace);
        std::sort(line_sizes.begin(), line_sizes.end());
        std::sort(write_sizes.begin(), write_sizes.end());
        EXPECT_EQ(write_sizes.size(), line_sizes.size()) << "writes to standard output";
        EXPECT_TRUE(write_sizes == line_sizes) << "the writes' sizes are not the lines' sizes";
    }
}

// Threads log INFO flat out into a regular file for two seconds. A write that leaves more of a
// buffer unused than the longest line would (a full buffer goes out short of the line that did
// not fit) is a flush; the budget allows 100 in each second the lines were stamped with, and
// one more at exit, whichever threads made them.
TEST(DeliveryTrace, InfoLinesAreFlushedAtMostAHundredTimesASecondWhateverTheThreads) {
    for (const int threads : {1, 64, 256}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        output_sink out(sink_kind::file);
        const traced_run run = run_traced(log_child({"flat", std::to_string(threads), "2000"}),
                                          "write", out, milliseconds(60000));
        if (!run.why_not.empty()) {
            GTEST_SKIP() << run.why_not;
        }
        ASSERT_TRUE(exited_zero(run.end)) << describe(run.end) << "\n" << run.trace.substr(0, 2000);
        struct stat file {};
        ASSERT_EQ(fstat(out.child_end(), &file), 0);
        const long whole = file.st_blksize > 0 ? static_cast<long>(file.st_blksize) : BUFSIZ;
        std::size_t longest = 0;

        std::set<std::string> seconds;
        for (const std::string& line : split_lines(out.arrived())) {
            log_line parsed;
            ASSERT_TRUE(parse_log_line(line, parsed)) << line;
            seconds.insert(parsed.time);
            longest = std::max(longest, line.size() + 1);
        }
        const std::vector<long> sizes = stdout_write_sizes(run.trace);
        const long full = whole - static_cast<long>(longest);
        const auto flushes =
            std::count_if(sizes.begin(), sizes.end(), [full](long size) { return size < full; });
        EXPECT_LE(flushes, static_cast<long>(100 * seconds.size() + 1))
            << "flushes over " << seconds.size() << " seconds, of " << sizes.size() << " writes";
    }
}

}  // namespace
