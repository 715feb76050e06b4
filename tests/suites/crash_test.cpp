// What hlog::flush_on_crash() keeps when the process dies while threads log flat out: every
// line whose WRITE_LOG call had returned, whole, once, with the exit status the death has
// without hlog; a handler of the program's own still runs; and without the call no signal's
// disposition changes. Each test runs the crash child with its standard output a regular file
// or a pipe and reads what arrived.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_line.hpp"

namespace {

// Appends to a sanitizer's options, keeping those the test run was given. The sanitizers' own
// SIGSEGV handlers would turn the signal into a report and an exit of their own.
std::vector<std::string> without_sanitizer_handlers() {
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* given = std::getenv(name);
        env.push_back(std::string(name) + "=" + (given != nullptr ? std::string(given) + ":" : "") +
                      "handle_segv=0:detect_leaks=0");
    }
    return env;
}

// A temporary file to hand the child as descriptor 3, removed when done.
class shared_file {
public:
    shared_file() {
        std::string path = testing::TempDir() + "hlog-crash-shared-XXXXXX";
        fd_ = mkostemp(&path[0], O_CLOEXEC);
        unlink(path.c_str());
        EXPECT_GE(fd_, 0);
    }
    shared_file(const shared_file&) = delete;
    shared_file& operator=(const shared_file&) = delete;
    ~shared_file() { close(fd_); }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct child_run {
    child_end end;
    std::string text;
};

// Runs the crash child with `args`; a pipe is read while the child runs, so it never blocks.
child_run run_crash_child(const std::vector<std::string>& args, sink_kind kind, int fd3) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), HLOG_CRASH_CHILD_PATH);
    output_sink out(kind);
    const pid_t pid = start_child(argv, out.child_end(), without_sanitizer_handlers(), -1, fd3);
    child_run run;
    if (kind == sink_kind::pipe) {
        EXPECT_TRUE(out.read_to_end(milliseconds(30000))) << "the pipe never ended";
        run.end = wait_child(pid, milliseconds(5000));
    } else {
        run.end = wait_child(pid, milliseconds(30000));
        out.read_to_end(milliseconds(0));
    }
    run.text = out.text();
    return run;
}

struct DeathCase {
    const char* how;
    int signal;     // the signal that ends the child, or 0
    int exit_code;  // its exit status when no signal does
};

const DeathCase kDeaths[] = {
    {"abort", SIGABRT, 0},     {"segv", SIGSEGV, 0}, {"term", SIGTERM, 0},
    {"terminate", SIGABRT, 0}, {"quick_exit", 0, 3},
};

bool ended_as(const child_end& end, const DeathCase& death) {
    return end.finished &&
           (death.signal != 0
                ? WIFSIGNALED(end.status) && WTERMSIG(end.status) == death.signal
                : WIFEXITED(end.status) && WEXITSTATUS(end.status) == death.exit_code);
}

// What the lines of the crash child say: for each thread, the sequence numbers that arrived,
// how many came twice, and the lines that are not one whole line of it.
struct arrived_lines {
    std::map<int, std::set<long>> seqs;
    std::size_t repeated = 0;
    std::vector<std::size_t> broken;  // their indexes
    std::size_t count = 0;
};

arrived_lines read_lines(const std::string& text) {
    arrived_lines seen;
    const std::vector<std::string> lines = split_lines(text);
    seen.count = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        log_line parsed;
        int thread = -1;
        long seq = -1;
        int consumed = 0;
        const bool whole =
            parse_log_line(lines[i], parsed) && parsed.level == "INFO" &&
            std::sscanf(parsed.message.c_str(), "t%d #%ld %n", &thread, &seq, &consumed) == 2 &&
            thread >= 0 && thread < 8 &&
            parsed.message.substr(static_cast<std::size_t>(consumed)) ==
                std::string(static_cast<std::size_t>(40 + 7 * thread),
                            static_cast<char>('a' + thread));
        if (!whole) {
            seen.broken.push_back(i);
            continue;
        }
        seen.repeated += seen.seqs[thread].insert(seq).second ? 0 : 1;
    }
    return seen;
}

// The returned counts the child's threads noted in the shared page.
std::vector<long> returned_counts(int fd, int threads) {
    std::vector<long> counts(static_cast<std::size_t>(threads), 0);
    const ssize_t got = pread(fd, counts.data(), counts.size() * sizeof(long), 0);
    EXPECT_EQ(got, static_cast<ssize_t>(counts.size() * sizeof(long))) << "no counts shared";
    return counts;
}

class CrashFlush : public testing::TestWithParam<sink_kind> {};

INSTANTIATE_TEST_SUITE_P(ToFileOrPipe, CrashFlush,
                         testing::Values(sink_kind::file, sink_kind::pipe),
                         [](const testing::TestParamInfo<sink_kind>& info) {
                             return sink_name(info.param);
                         });

// Every line whose call had returned is there, once; a line cut short may only be the last one
// that arrived, where the death came in the middle of it.
TEST_P(CrashFlush, EveryLineWhoseCallReturnedIsThereAfterEachDeath) {
    for (const int threads : {1, 8}) {
        for (const DeathCase& death : kDeaths) {
            SCOPED_TRACE(std::to_string(threads) + " thread(s), " + death.how);
            const shared_file counts;
            const child_run run = run_crash_child(
                {"flat", std::to_string(threads), death.how, "call"}, GetParam(), counts.fd());
            EXPECT_TRUE(ended_as(run.end, death)) << describe(run.end);
            const std::vector<long> returned = returned_counts(counts.fd(), threads);
            arrived_lines seen = read_lines(run.text);
            EXPECT_EQ(seen.repeated, 0u) << "lines written twice";
            EXPECT_TRUE(seen.broken.empty() ||
                        (seen.broken.size() == 1 && seen.broken[0] + 1 == seen.count))
                << seen.broken.size() << " broken lines, the first at line " << seen.broken[0]
                << " of " << seen.count;
            for (int t = 0; t < threads; ++t) {
                const std::set<long>& got = seen.seqs[t];
                const long expected = returned[static_cast<std::size_t>(t)];
                EXPECT_GT(expected, 0) << "thread " << t << " never logged";
                long missing = 0;
                long first_missing = -1;
                for (long seq = 0; seq < expected; ++seq) {
                    if (got.count(seq) == 0) {
                        first_missing = missing++ == 0 ? seq : first_missing;
                    }
                }
                EXPECT_EQ(missing, 0) << "thread " << t << ": " << missing << " of the " << expected
                                      << " lines whose call returned are missing, "
                                      << "the first #" << first_missing;
            }
        }
    }
}

// The status is the signal's, with a core dump where the system makes one, exactly as the same
// death without the call gives.
TEST(CrashFlushStatus, IsTheSameAsWithoutTheCall) {
    for (const DeathCase& death : kDeaths) {
        SCOPED_TRACE(death.how);
        std::map<std::string, child_end> ends;
        for (const char* call : {"call", "nocall"}) {
            const shared_file counts;
            ends[call] =
                run_crash_child({"flat", "8", death.how, call}, sink_kind::file, counts.fd()).end;
            EXPECT_TRUE(ended_as(ends[call], death)) << call << ": " << describe(ends[call]);
        }
        EXPECT_EQ(ends["call"].status, ends["nocall"].status)
            << "with the call " << describe(ends["call"]) << ", without "
            << describe(ends["nocall"]);
    }
}

struct ChainCase {
    const char* name;
    int signal;     // the signal that ends the child, or 0
    int exit_code;  // its exit status when no signal does
    long lines;     // the lines it logs, all of which must arrive
};

const ChainCase kChains[] = {
    // Its exit() flushes stdout once more: nothing may come out twice.
    {"segv_siginfo_exit", 0, 42, 300},
    // Returns, the fault comes again, and the disposition it reset to on entry ends the process.
    {"segv_plain_resethand", SIGSEGV, 0, 300},
    // Returns, and the program goes on logging: the stream was let go.
    {"term_flag_returns", 0, 0, 600},
};

TEST_P(CrashFlush, AHandlerTheProgramInstalledBeforeTheCallStillRuns) {
    for (const ChainCase& chain : kChains) {
        SCOPED_TRACE(chain.name);
        const shared_file said;
        const child_run run = run_crash_child({"chain", chain.name}, GetParam(), said.fd());
        EXPECT_TRUE(
            run.end.finished &&
            (chain.signal != 0
                 ? WIFSIGNALED(run.end.status) && WTERMSIG(run.end.status) == chain.signal
                 : WIFEXITED(run.end.status) && WEXITSTATUS(run.end.status) == chain.exit_code))
            << describe(run.end);
        EXPECT_EQ(read_whole_file(said.fd()), "handler ran\n");
        arrived_lines seen = read_lines(run.text);
        EXPECT_EQ(seen.repeated, 0u) << "lines written twice";
        EXPECT_TRUE(seen.broken.empty()) << seen.broken.size() << " broken lines";
        EXPECT_EQ(seen.seqs[0].size(), static_cast<std::size_t>(chain.lines));
    }
}

// The child compares every signal's disposition before and after, and names any that changed.
TEST(CrashFlushDispositions, WithoutTheCallNoneChangesAndTheCallInstallsOnce) {
    for (const char* call : {"nocall", "call"}) {
        SCOPED_TRACE(call);
        output_sink out(sink_kind::file);
        const pid_t pid =
            start_child({HLOG_CRASH_CHILD_PATH, "dispositions", call}, out.child_end());
        const child_end end = wait_child(pid, milliseconds(20000));
        EXPECT_TRUE(exited_zero(end)) << describe(end);
    }
}

}  // namespace
