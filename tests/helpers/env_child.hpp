#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.hpp"
#include "child_process.hpp"

extern char** environ;

// A program run as a child with one of hlog's environment variables set as a user sets it: its
// standard output and standard error as they arrived.
struct child_run : child_end {
    std::string out;
    std::string err;
};

// A temporary file, already unlinked, for one of the child's output streams.
inline int temporary_file() {
    std::string path = testing::TempDir() + "hlog-env-XXXXXX";
    const int fd = mkstemp(&path[0]);
    EXPECT_GE(fd, 0) << "cannot create " << path;
    unlink(path.c_str());
    return fd;
}

// Runs `program` with `args`, the variable `name` set to `value` (unset when null) and the rest
// of the environment as it is, standard error closed when `close_stderr`; waits up to ten
// seconds.
inline child_run run_with_variable(const std::string& program, const std::vector<std::string>& args,
                                   const char* name, const char* value, bool close_stderr = false) {
    // Everything the child needs is built before fork, so the child only redirects and execs.
    std::vector<std::string> env_text;
    const std::string assignment = std::string(name) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, assignment.c_str(), assignment.size()) != 0) {
            env_text.emplace_back(*entry);
        }
    }
    if (value != nullptr) {
        env_text.push_back(assignment + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : env_text) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : arg_text) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    child_run run;
    const int out = temporary_file();
    const int err = temporary_file();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        if (close_stderr) {
            close(STDERR_FILENO);
        } else {
            dup2(err, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    static_cast<child_end&>(run) = wait_child(pid, std::chrono::seconds(10));
    run.out = read_whole_file(out);
    run.err = read_whole_file(err);
    close(out);
    close(err);
    return run;
}
