#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "child_process.hpp"
#include "log_line.hpp"

namespace {

// Where the demo's standard output goes.
enum class output { file, closed, full_device, pipe_without_reader };

struct demo_run : child_end {
    std::string out;
};

// Runs the demo as a user would, with `args` and standard output set up as `where` says, and
// waits up to ten seconds for it; a demo still running then is killed and reported unfinished.
demo_run run_demo(const std::vector<std::string>& args, output where, bool ignore_sigpipe = false) {
    demo_run run;
    std::string path = testing::TempDir() + "hlog-demo-out-XXXXXX";
    int target = -1;
    if (where == output::file) {
        target = mkstemp(&path[0]);
        unlink(path.c_str());
    } else if (where == output::full_device) {
        target = open("/dev/full", O_WRONLY);
    } else if (where == output::pipe_without_reader) {
        int ends[2];
        if (pipe(ends) == 0) {
            close(ends[0]);
            target = ends[1];
        }
    }
    if (where != output::closed && target < 0) {
        ADD_FAILURE() << "cannot set up the demo's output";
        return run;
    }

    std::vector<char*> argv;
    std::string program = HLOG_DEMO_PATH;
    argv.push_back(&program[0]);
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (where == output::closed) {
            close(STDOUT_FILENO);
        } else {
            dup2(target, STDOUT_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    static_cast<child_end&>(run) = wait_child(pid, std::chrono::seconds(10));
    if (where == output::file) {
        run.out = read_whole_file(target);
    }
    if (target >= 0) {
        close(target);
    }
    return run;
}

TEST(Demo, WritesFourLinesInLevelOrderAndExitsZeroWhateverItsArguments) {
    const std::vector<std::vector<std::string>> argument_sets = {
        {}, {"--help"}, {"-v", "x", "", "%s%n%d"}, {std::string(10000, 'a')}};
    const char* const levels[] = {"INFO", "WARNING", "ERROR", "CRITICAL"};
    for (const std::vector<std::string>& args : argument_sets) {
        SCOPED_TRACE(args.size());
        const demo_run run = run_demo(args, output::file);
        EXPECT_TRUE(exited_zero(run)) << run.status;
        ASSERT_EQ(run.out.back(), '\n');
        const std::vector<std::string> lines = split_lines(run.out);
        ASSERT_EQ(lines.size(), 4u) << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            log_line parsed;
            ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
            EXPECT_EQ(parsed.level, levels[i]);
            EXPECT_EQ(parsed.message, "This is a logger info");
        }
    }
}

TEST(Demo, ExitsZeroWhenStandardOutputIsClosedOrFull) {
    for (const output where : {output::closed, output::full_device}) {
        SCOPED_TRACE(where == output::closed ? "closed" : "/dev/full");
        EXPECT_TRUE(exited_zero(run_demo({}, where)));
    }
}

// A pipe whose reader has gone ends the demo through SIGPIPE, as it does every stdio program;
// a caller that ignores SIGPIPE sees the write fail instead, and the demo exits 0.
TEST(Demo, EndsAsAnyStdioProgramWhenThePipeReaderHasGone) {
    const demo_run by_default = run_demo({}, output::pipe_without_reader);
    ASSERT_TRUE(by_default.finished);
    EXPECT_TRUE(WIFSIGNALED(by_default.status));
    EXPECT_EQ(WTERMSIG(by_default.status), SIGPIPE);

    EXPECT_TRUE(exited_zero(run_demo({}, output::pipe_without_reader, true)));
}

}  // namespace
