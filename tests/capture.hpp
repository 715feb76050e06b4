#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Everything in the file open on `fd`, read from its start whatever the descriptor's offset.
inline std::string read_whole_file(int fd) {
    std::string text;
    char chunk[65536];
    ssize_t got = 0;
    off_t offset = 0;
    while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

// Points file descriptor 1 at a temporary file while it lives, so a test sees exactly the bytes
// that a terminal or a log collector reading the process's standard output would see.
class stdout_capture {
public:
    stdout_capture() {
        std::string path = testing::TempDir() + "hlog-capture-XXXXXX";
        file_ = mkstemp(&path[0]);
        EXPECT_GE(file_, 0) << "cannot create " << path;
        unlink(path.c_str());
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(file_, STDOUT_FILENO);
    }

    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    ~stdout_capture() {
        restore();
        close(file_);
    }

    // Ends the capture and returns every byte written to standard output during it.
    std::string finish() {
        restore();
        return read_whole_file(file_);
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int file_ = -1;
    int saved_ = -1;
};
