#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
// Everything in the file open on `fd`, read from its start.
inline std::string read_whole_file(int fd) {
    std::string text;
    char chunk[65536];
    int got = 0;
    _lseeki64(fd, 0, SEEK_SET);
    while ((got = _read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// A new temporary file, open for reading and writing in binary mode, so a capture holds the
// bytes the logger handed the stream; gone when closed.
inline int open_temporary_file() {
    std::string path = testing::TempDir() + "hlog-capture-XXXXXX";
    if (_mktemp_s(&path[0], path.size() + 1) != 0) {
        return -1;
    }
    return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY,
                 _S_IREAD | _S_IWRITE);
}

inline int duplicate_fd(int fd) {
    return _dup(fd);
}
inline void redirect_fd(int from, int to) {
    _dup2(from, to);
}
inline void close_fd(int fd) {
    _close(fd);
}
#else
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

// A new temporary file, open for reading and writing; gone when closed.
inline int open_temporary_file() {
    std::string path = testing::TempDir() + "hlog-capture-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd >= 0) {
        unlink(path.c_str());
    }
    return fd;
}

inline int duplicate_fd(int fd) {
    return dup(fd);
}
inline void redirect_fd(int from, int to) {
    dup2(from, to);
}
inline void close_fd(int fd) {
    close(fd);
}
#endif

// Points file descriptor 1 at a temporary file while it lives, so a test sees exactly the bytes
// that a terminal or a log collector reading the process's standard output would see.
class stdout_capture {
public:
    stdout_capture() {
        file_ = open_temporary_file();
        EXPECT_GE(file_, 0) << "cannot create a temporary file in " << testing::TempDir();
        std::fflush(stdout);
        saved_ = duplicate_fd(1);
        redirect_fd(file_, 1);
    }

    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    ~stdout_capture() {
        restore();
        close_fd(file_);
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
            redirect_fd(saved_, 1);
            close_fd(saved_);
            saved_ = -1;
        }
    }

    int file_ = -1;
    int saved_ = -1;
};
