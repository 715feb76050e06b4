// What hlog reads and writes of a C library's FILE, on a stream of the test's own: where the
// buffer lets bytes be put, and how a line a cancellation cut short is taken back out of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hlog.hpp"

namespace {

using hlog_detail::stdio_file;

// A fully buffered stream of the test's own, with `text` written into its buffer and nothing
// yet given to the operating system; read() flushes it and returns what arrived.
class buffered_stream {
public:
    explicit buffered_stream(const char* text) : stream_(std::tmpfile()) {
        if (stream_ != nullptr) {
            std::setvbuf(stream_, buffer_, _IOFBF, sizeof buffer_);
            std::fputs(text, stream_);
        }
    }
    buffered_stream(const buffered_stream&) = delete;
    buffered_stream& operator=(const buffered_stream&) = delete;
    ~buffered_stream() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
    }

    std::FILE* get() const { return stream_; }

    std::string read() {
        std::fflush(stream_);
        std::rewind(stream_);
        char text[256] = {};
        return std::string(text, std::fread(text, 1, sizeof text, stream_));
    }

private:
    char buffer_[128] = {};
    std::FILE* stream_;
};

// Whether this C library's FILE shows hlog its buffer: only then is a stream buffered to it.
bool buffer_seen() {
    const buffered_stream stream("");
    return stdio_file::buffered(stream.get());
}

TEST(StdioFile, TakesBackALineCutShortFromItsMarkOrAfterTheLastNewline) {
    if (!buffer_seen()) {
        // The buffer cannot be seen here: a cut line stays as printf's would.
        buffered_stream stream("whole\ncut");
        EXPECT_TRUE(stdio_file::take_back(stream.get(), nullptr));
        EXPECT_FALSE(stdio_file::put_in_room(stream.get(), "]\n", 2));
        EXPECT_EQ(stream.read(), "whole\ncut");
        return;
    }
    {
        buffered_stream stream("whole\ncut");
        EXPECT_TRUE(stdio_file::take_back(stream.get(), nullptr));
        EXPECT_EQ(stream.read(), "whole\n");
    }
    {
        buffered_stream stream("whole\n");
        char* const mark = stdio_file::write_mark(stream.get());
        std::fputs("another's cut", stream.get());
        EXPECT_TRUE(stdio_file::take_back(stream.get(), mark));
        EXPECT_EQ(stream.read(), "whole\n");
    }
    {
        // A line that ends whole is not touched.
        buffered_stream stream("whole\n");
        EXPECT_TRUE(stdio_file::take_back(stream.get(), nullptr));
        EXPECT_EQ(stream.read(), "whole\n");
    }
}

TEST(StdioFile, LeavesALineWhoseStartHasGoneAndPutsBytesAfterItOnlyWhereTheyFit) {
    if (!buffer_seen()) {
        GTEST_SKIP() << "the buffer of a FILE cannot be seen on this platform";
    }
    buffered_stream stream("");
    std::fputs("start gone", stream.get());
    std::fflush(stream.get());
    std::fputs(", rest", stream.get());
    EXPECT_FALSE(stdio_file::take_back(stream.get(), nullptr));
    EXPECT_TRUE(stdio_file::put_in_room(stream.get(), "]\n", 2));
    EXPECT_EQ(stream.read(), "start gone, rest]\n");

    // With the buffer full to its last byte, nothing is put.
    char* begin = nullptr;
    char* end = nullptr;
    std::fputc('x', stream.get());
    ASSERT_TRUE(stdio_file::free_room(stream.get(), begin, end));
    std::memset(begin, 'y', static_cast<std::size_t>(end - begin));
    stdio_file::commit(stream.get(), end);
    EXPECT_FALSE(stdio_file::put_in_room(stream.get(), "]\n", 2));
}

}  // namespace
