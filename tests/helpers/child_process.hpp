#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "hlog_platform.hpp"

// Running the log child (tests/log_child.cpp) and reading its standard output the way a log
// collector does: from a regular file or from a pipe, while the child still runs.

using test_clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True in a build under AddressSanitizer or ThreadSanitizer, whose runtimes must come first
// among the child's libraries and so cannot run under an LD_PRELOAD tool such as stdbuf.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// True under ThreadSanitizer alone, whose runtime takes over more of a child's signals.
constexpr bool thread_sanitized() {
    return HLOG_THREAD_SANITIZER != 0;
}

enum class sink_kind { file, pipe };

inline const char* sink_name(sink_kind kind) {
    return kind == sink_kind::file ? "file" : "pipe";
}

// How GoogleTest shows a sink in a parameterised test's name.
inline void PrintTo(sink_kind kind, std::ostream* out) {
    *out << sink_name(kind);
}

// Where a child's standard output goes, and what of it has arrived so far.
class output_sink {
public:
    explicit output_sink(sink_kind kind) : kind_(kind) {
        if (kind == sink_kind::file) {
            std::string path = testing::TempDir() + "hlog-child-out-XXXXXX";
            read_ = write_ = mkostemp(&path[0], O_CLOEXEC);
            unlink(path.c_str());
        } else {
            int ends[2] = {-1, -1};
            if (pipe2(ends, O_CLOEXEC) == 0) {
                read_ = ends[0];
                write_ = ends[1];
                fcntl(read_, F_SETFL, O_NONBLOCK);
            }
        }
        EXPECT_GE(write_, 0) << "cannot set up the child's output";
    }

    output_sink(const output_sink&) = delete;
    output_sink& operator=(const output_sink&) = delete;

    ~output_sink() {
        close_write_end();
        if (read_ >= 0) {
            close(read_);
        }
    }

    // The descriptor to hand a child as its standard output.
    int child_end() const { return write_; }

    // The descriptor this process reads, for a test that reads what arrives itself.
    int read_end() const { return read_; }

    // Drops this process's copy of a pipe's write end, so the pipe ends when the children do.
    void close_write_end() {
        if (kind_ == sink_kind::pipe && write_ >= 0) {
            close(write_);
            write_ = -1;
        }
    }

    // Everything that has reached the file or the pipe so far, without waiting.
    const std::string& arrived() {
        if (kind_ == sink_kind::file) {
            text_ = read_whole_file(read_);
            return text_;
        }
        char chunk[65536];
        ssize_t got = 0;
        while ((got = read(read_, chunk, sizeof chunk)) > 0) {
            text_.append(chunk, static_cast<std::size_t>(got));
        }
        if (got == 0) {
            ended_ = true;
        }
        return text_;
    }

    // Waits up to `limit` for `done(arrived())` to hold; false if it never did.
    template <typename Done>
    bool wait_for(Done done, milliseconds limit) {
        const auto deadline = test_clock::now() + limit;
        while (!done(arrived())) {
            if (test_clock::now() > deadline) {
                return false;
            }
            if (kind_ == sink_kind::pipe) {
                pollfd ready{read_, POLLIN, 0};
                poll(&ready, 1, 5);
            } else {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        return true;
    }

    // For a pipe: reads until every writer has closed it, up to `limit`; false on the limit.
    // For a file: what it holds (call it once the children have ended).
    bool read_to_end(milliseconds limit) {
        close_write_end();
        return wait_for([this](const std::string&) { return kind_ == sink_kind::file || ended_; },
                        limit);
    }

    const std::string& text() const { return text_; }

private:
    sink_kind kind_;
    int read_ = -1;
    int write_ = -1;
    bool ended_ = false;
    std::string text_;
};

#ifdef HLOG_LOG_CHILD_PATH
// The path of the log child, with `args` after it.
inline std::vector<std::string> log_child(std::vector<std::string> args) {
    args.insert(args.begin(), HLOG_LOG_CHILD_PATH);
    return args;
}
#endif

// Starts a child running `argv` (argv[0] found on PATH when it has no slash) with `stdout_fd`
// as its standard output; returns its pid, or -1. `env` changes its environment ("NAME=value"
// sets, "NAME" removes); HLOG_LEVEL is always removed, so a threshold in the test's own
// environment cannot hide the lines a test expects. Standard input is `stdin_fd`, or /dev/null;
// `fd3`, if given, becomes its descriptor 3.
inline pid_t start_child(const std::vector<std::string>& argv_text, int stdout_fd,
                         const std::vector<std::string>& env = {}, int stdin_fd = -1,
                         int fd3 = -1) {
    std::vector<std::string> env_text;
    std::vector<std::string> changes = env;
    changes.insert(changes.begin(), "HLOG_LEVEL");
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item = *entry;
        const std::string name = item.substr(0, item.find('='));
        bool replaced = false;
        for (const std::string& change : changes) {
            replaced = replaced || change.substr(0, change.find('=')) == name;
        }
        if (!replaced) {
            env_text.push_back(item);
        }
    }
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos) {
            env_text.push_back(change);
        }
    }
    std::vector<char*> envp;
    for (std::string& item : env_text) {
        envp.push_back(&item[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(stdin_fd >= 0 ? stdin_fd : null_fd, STDIN_FILENO);
        dup2(stdout_fd, STDOUT_FILENO);
        if (fd3 == 3) {
            // dup2 onto itself would leave it close-on-exec.
            fcntl(3, F_SETFD, 0);
        } else if (fd3 >= 0) {
            dup2(fd3, 3);
        }
        environ = envp.data();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(null_fd);
    EXPECT_GT(pid, 0) << "fork failed";
    return pid;
}

struct child_end {
    bool finished = false;  // false: still running at the limit, and killed
    int status = -1;
};

// Waits up to `limit` for the child to end; one still running then is killed.
inline child_end wait_child(pid_t pid, milliseconds limit) {
    child_end end;
    const auto deadline = test_clock::now() + limit;
    while (pid > 0) {
        if (waitpid(pid, &end.status, WNOHANG) == pid) {
            end.finished = true;
            break;
        }
        if (test_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &end.status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return end;
}

// True while the child runs (it has neither ended nor been reaped).
inline bool still_running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

inline std::string describe(const child_end& end) {
    if (!end.finished) {
        return "still running at the time limit (killed)";
    }
    if (WIFEXITED(end.status)) {
        return "exited " + std::to_string(WEXITSTATUS(end.status));
    }
    if (WIFSIGNALED(end.status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(end.status));
    }
    return "status " + std::to_string(end.status);
}

inline bool exited_zero(const child_end& end) {
    return end.finished && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
}

// Appends to a sanitizer's options, keeping those the test run was given.
inline std::string sanitizer_options(const char* name, const std::string& extra) {
    const char* given = std::getenv(name);
    return std::string(name) + "=" + (given != nullptr ? std::string(given) + ":" : "") + extra;
}

// What a child did under `strace -f -e trace=<syscalls>`, run with its standard output `out`
// (and `fd3` as its descriptor 3, if given); `why_not` says why nothing was traced (strace
// missing or refused), and the caller skips.
struct traced_run {
    child_end end;
    std::string trace;
    std::string why_not;
};

inline traced_run run_traced(const std::vector<std::string>& child, const std::string& syscalls,
                             output_sink& out, milliseconds limit, int fd3 = -1) {
    traced_run run;
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        run.why_not = "strace is not installed";
        return run;
    }
    std::string trace_path = testing::TempDir() + "hlog-trace-XXXXXX";
    const int trace_fd = mkostemp(&trace_path[0], O_CLOEXEC);
    EXPECT_GE(trace_fd, 0);
    std::vector<std::string> argv = {
        "strace", "-f", "-qq", "-s", "0", "-e", "trace=" + syscalls, "-o", trace_path};
    argv.insert(argv.end(), child.begin(), child.end());
    // LeakSanitizer's exit check cannot run under a tracer.
    const pid_t pid = start_child(argv, out.child_end(),
                                  {sanitizer_options("ASAN_OPTIONS", "detect_leaks=0")}, -1, fd3);
    run.end = wait_child(pid, limit);
    run.trace = read_whole_file(trace_fd);
    close(trace_fd);
    unlink(trace_path.c_str());
    if (exited_zero(run.end) && run.trace.empty()) {
        run.why_not = "strace cannot trace here";
    }
    return run;
}
