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

// The pending bytes and then the pieces, one of them in the buffer's free room past the pending
// ones, go out in order; the stream is left as a flush leaves it, its position knows the
// bytes, and what is written after goes on from there.
TEST(StdioFile, WritesThePendingBytesAndPiecesAroundTheBufferAndLeavesItEmpty) {
    if (!stdio_file::writes_around(buffered_stream("").get()) || !buffer_seen()) {
        GTEST_SKIP() << "nothing is written around the C library's buffer on this platform";
    }
    buffered_stream stream("one\n");
    char* begin = nullptr;
    char* end = nullptr;
    ASSERT_TRUE(stdio_file::free_room(stream.get(), begin, end));
    std::memcpy(begin, "two ", 4);
    const std::string own(300, 'x');
    const hlog_detail::out_piece pieces[] = {{begin, 4}, {own.data(), own.size()}, {"]\n", 2}};
    EXPECT_EQ(stdio_file::write_around(stream.get(), pieces, 3), 4u + 4 + own.size() + 2);
    ASSERT_TRUE(stdio_file::free_room(stream.get(), begin, end));
    EXPECT_FALSE(stdio_file::pending_before(stream.get(), begin)) << "the buffer is empty";
    EXPECT_EQ(std::ftell(stream.get()), static_cast<long>(4 + 4 + own.size() + 2));
    std::fputs("three\n", stream.get());
    const std::string expected = "one\ntwo " + own + "]\nthree\n";
    std::fflush(stream.get());
    std::rewind(stream.get());
    std::string text(expected.size() + 16, '\0');
    text.resize(std::fread(&text[0], 1, text.size(), stream.get()));
    EXPECT_EQ(text, expected);
}

}  // namespace
