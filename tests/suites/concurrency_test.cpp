/*
 * Sets threads against one logger, stdout's lock and a shared timer, and checks that nothing they
 * produce is torn, lost or out of order. A writer puts its thread number and a sequence number in
 * each line, followed by filler whose letter and length depend on those two alone. The reader can
 * therefore rebuild the expected text from the numbers it parses, with no record kept while the
 * threads run. Output is captured around the whole run and split into lines once the threads are
 * done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "capture.hpp"
#include "hlog.hpp"
#include "hlog_platform_stream.hpp"
#include "log_line.hpp"
#include "platform.hpp"
#include "run_together.hpp"

namespace {

// 16 threads of 20000 lines each make the 320000 lines the first test expects.
constexpr int kThreads = 16;
constexpr int kLinesPerThread = 20000;
constexpr int kLevelValues = 5;
// The four levels and one value outside the enumeration.
const hlog_level kLevelCycle[kLevelValues] = {hlog_level::HLOG_INFO, hlog_level::HLOG_WARN,
                                              hlog_level::HLOG_ERR, hlog_level::HLOG_CRIT,
                                              static_cast<hlog_level>(7)};
const char* const kLevelNames[kLevelValues] = {"INFO", "WARNING", "ERROR", "CRITICAL", "UNKNOWN"};

// Each thread's lines differ in length, from none to a few hundred characters of filler.
int filler_length(int thread, int seq) {
    // From 0 to 300, so the 300 characters of filler the writers hold are enough. Thread 1 at seq
    // 10 gives (370 + 11) % 301 = 80.
    return (seq * 37 + thread * 11) % 301;
}

// The time texts of every second from `first` to `last`.
std::set<std::string> time_texts_between(std::time_t first, std::time_t last) {
    std::set<std::string> texts;
    // Both ends are included: a run that starts and ends within one second still yields its one
    // text.
    for (std::time_t t = first; t <= last; ++t) {
        char text[Htime::text_capacity];
        Htime::format_local_time(t, text);
        texts.insert(text);
    }
    return texts;
}

TEST(Concurrency, LinesFromManyThreadsComeOutWholeCompleteAndInEachThreadsOrder) {
    // Read before the first line is logged, as the other end of the range is read after the last,
    // so each line's time must fall between them.
    const std::time_t start = std::time(nullptr);
    stdout_capture capture;
    run_together(kThreads, [](int thread) {
        const std::string filler(300, static_cast<char>('a' + thread));
        hlog* logger = hlog::getLogger();
        for (int seq = 0; seq < kLinesPerThread; ++seq) {
            logger->WRITE_LOG(kLevelCycle[seq % kLevelValues], "t%02d #%05d %.*s", thread, seq,
                              filler_length(thread, seq), filler.c_str());
        }
    });
    const std::vector<std::string> lines = split_lines(capture.finish());
    const std::set<std::string> times = time_texts_between(start, std::time(nullptr));

    // Checked before the loop, so a lost or split line shows up as a wrong total first.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads) * kLinesPerThread);
    std::vector<int> next_seq(kThreads, 0);
    for (const std::string& line : lines) {
        log_line parsed;
        ASSERT_TRUE(parse_log_line(line, parsed)) << "torn line: " << line;
        ASSERT_EQ(times.count(parsed.time), 1u) << "time outside the run: " << line;
        int thread = -1;
        int seq = -1;
        int consumed = 0;
        // %n does not count towards sscanf's result, hence 2. It leaves in consumed where the
        // filler starts: 11 for "t03 #00041 ", even when no filler follows.
        ASSERT_EQ(std::sscanf(parsed.message.c_str(), "t%2d #%5d %n", &thread, &seq, &consumed), 2)
            << line;
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        // Lines of different threads may mix freely, so order is kept per thread. A gap, a repeat
        // or a swap makes seq differ from the number due next.
        ASSERT_EQ(seq, next_seq[thread]) << "out of order or missing: " << line;
        ++next_seq[thread];
        EXPECT_EQ(parsed.level, kLevelNames[seq % kLevelValues]);
        // Rebuilt from the parsed numbers, so a piece of another thread's line shows by its letter
        // or its length.
        const std::string filler(static_cast<std::size_t>(filler_length(thread, seq)),
                                 static_cast<char>('a' + thread));
        ASSERT_EQ(parsed.message.substr(static_cast<std::size_t>(consumed)), filler) << line;
    }
    for (int thread = 0; thread < kThreads; ++thread) {
        EXPECT_EQ(next_seq[thread], kLinesPerThread) << "thread " << thread;
    }
}

// Half the threads log, half print with printf or write a line a character at a time while
// they hold the stream; each side takes the stream's lock from the other and waits for it in
// the kernel.
TEST(Concurrency, LinesOfHlogAndOfOtherThreadsPrintfNeverCutEachOther) {
    constexpr int kPairs = 6;
    constexpr int kLines = 10000;
    stdout_capture capture;
    run_together(2 * kPairs, [](int thread) {
        const std::string filler(300, static_cast<char>('a' + thread));
        for (int seq = 0; seq < kLines; ++seq) {
            const int size = filler_length(thread, seq);
            // Threads 0 to 5 log; 6 to 11 print, with printf on even lines and a character at a
            // time on odd ones.
            if (thread < kPairs) {
                hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "t%02d #%05d %.*s", thread, seq,
                                             size, filler.c_str());
            } else if (seq % 2 == 0) {
                std::printf("printf t%02d #%05d %.*s\n", thread, seq, size, filler.c_str());
            } else {
                // The longest text is 16 characters of prefix, 300 of filler and the newline, 317
                // in all, so it fits with its terminating null.
                char text[340];
                const int n = std::snprintf(text, sizeof text, "putc t%02d #%05d %.*s\n", thread,
                                            seq, size, filler.c_str());
                // fputc locks the stream for one character only; without the hold, another
                // thread's output could land between two of them.
                hold_stream(stdout);
                for (int i = 0; i < n; ++i) {
                    std::fputc(text[i], stdout);
                }
                release_stream(stdout);
            }
        }
    });
    const std::vector<std::string> lines = split_lines(capture.finish());

    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kPairs) * kLines);
    std::vector<int> next_seq(2 * kPairs, 0);
    for (const std::string& line : lines) {
        std::string message = line;
        log_line parsed;
        // Only hlog's lines open with a bracket. The rest must open with their own word, so a
        // fragment left by a cut line matches neither.
        if (line.compare(0, 1, "[") == 0) {
            ASSERT_TRUE(parse_log_line(line, parsed)) << "torn line: " << line;
            message = parsed.message;
        } else {
            ASSERT_TRUE(line.compare(0, 7, "printf ") == 0 || line.compare(0, 5, "putc ") == 0)
                << "torn line: " << line;
            // Drops the leading word, so "putc t07 #00003 " and the filler after it parse just as
            // an hlog message does.
            message = line.substr(line.find(' ') + 1);
        }
        int thread = -1;
        int seq = -1;
        int consumed = 0;
        ASSERT_EQ(std::sscanf(message.c_str(), "t%2d #%5d %n", &thread, &seq, &consumed), 2)
            << line;
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, 2 * kPairs);
        ASSERT_EQ(seq, next_seq[thread]) << "out of order or missing: " << line;
        ++next_seq[thread];
        const std::string filler(static_cast<std::size_t>(filler_length(thread, seq)),
                                 static_cast<char>('a' + thread));
        ASSERT_EQ(message.substr(static_cast<std::size_t>(consumed)), filler) << line;
    }
}

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC && !HLOG_THREAD_SANITIZER
// hlog takes stdout's lock itself: the holder it compares with is the one glibc's flockfile
// records, so a thread that holds the stream (a signal handler's write included) takes it again.
TEST(Concurrency, AThreadHoldingStdoutTakesItAgainAsGlibcsOwnCallsWould) {
    // Two threads, so that the lock may be contended while each checks its own hold.
    run_together(2, [](int) {
        hold_stream(stdout);
        EXPECT_EQ(hlog_detail::stream_lock(stdout).holder, hlog_detail::this_thread());
        EXPECT_TRUE(hlog_detail::try_lock(stdout));
        hlog_detail::unlock(stdout);
        // hold_stream made the count 1 and try_lock 2; the unlock must bring it back to 1 and not
        // free a stream the thread still holds.
        EXPECT_EQ(hlog_detail::stream_lock(stdout).count, 1);
        release_stream(stdout);
    });
    // The other way round: hlog takes the lock first and glibc must recognise the holder,
    // ftrylockfile returning 0 when it succeeds.
    EXPECT_TRUE(hlog_detail::try_lock(stdout));
    EXPECT_EQ(ftrylockfile(stdout), 0);  // glibc's own nested take
    funlockfile(stdout);
    hlog_detail::unlock(stdout);
    // The last unlock must clear the holder, or this thread would still pass for the owner of a
    // free stream.
    EXPECT_EQ(hlog_detail::stream_lock(stdout).holder, nullptr);
}
#endif

TEST(Concurrency, ReadingsOfOneSharedTimerEachGetAWholeCurrentText) {
    Htime shared;
    std::atomic<int> bad{0};
    run_together(8, [&](int) {
        for (int i = 0; i < 2000; ++i) {
            // The clock is read on both sides of the call, so a second that turns in between
            // allows either text, while a stale one matches neither.
            const std::time_t before = std::time(nullptr);
            const std::string text = shared.get_local_time_now();
            const std::time_t after = std::time(nullptr);
            if (time_texts_between(before, after).count(text) != 1 || !is_time_text(text)) {
                // Counted here and checked once after the run, so 16000 readings give a single
                // result.
                bad.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
