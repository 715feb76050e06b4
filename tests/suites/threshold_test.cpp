#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "platform.hpp"

namespace {

// The five levels, then values outside the enumeration, which no threshold drops: either side
// of it, and the ends of int, where a rank that added one to the value would overflow.
const hlog_level kLevelValues[] = {
    hlog_level::HLOG_DEBUG,
    hlog_level::HLOG_INFO,
    hlog_level::HLOG_WARN,
    hlog_level::HLOG_ERR,
    hlog_level::HLOG_CRIT,
    static_cast<hlog_level>(4),
    static_cast<hlog_level>(-2),
    static_cast<hlog_level>(1000),
    static_cast<hlog_level>(INT_MIN),
    static_cast<hlog_level>(INT_MAX),
};

const hlog_level kThresholds[] = {hlog_level::HLOG_DEBUG, hlog_level::HLOG_INFO,
                                  hlog_level::HLOG_WARN, hlog_level::HLOG_ERR,
                                  hlog_level::HLOG_CRIT};

bool in_enumeration(hlog_level level) {
    return static_cast<int>(level) >= -1 && static_cast<int>(level) <= 3;
}

// Every test starts and ends with the default threshold, whatever HLOG_LEVEL says.
class Threshold : public testing::Test {
protected:
    void SetUp() override { hlog::set_threshold(hlog_level::HLOG_INFO); }
    void TearDown() override { hlog::set_threshold(hlog_level::HLOG_INFO); }
};

// The message of each line in `out`, checking that every line is whole.
std::vector<std::string> messages_of(const std::string& out) {
    return field_of_each_line(out, &log_line::message);
}

TEST_F(Threshold, WritesTheLevelsAtOrAboveItAndEveryValueOutsideTheEnumeration) {
    for (const hlog_level threshold : kThresholds) {
        SCOPED_TRACE(hlog::level_name(threshold));
        hlog::set_threshold(threshold);
        std::vector<std::string> expected;
        stdout_capture capture;
        for (const hlog_level level : kLevelValues) {
            const int value = static_cast<int>(level);
            hlog::getLogger()->WRITE_LOG(level, "%d", value);
            if (!in_enumeration(level) || value >= static_cast<int>(threshold)) {
                expected.push_back(std::to_string(value));
            }
        }
        EXPECT_EQ(messages_of(capture.finish()), expected);
    }
}

// A value outside the enumeration sets the default, every level from INFO up, as a misspelt
// HLOG_LEVEL does. 0x102 would read as ERROR to code that kept only its low byte, and 0x100 as
// DEBUG.
TEST_F(Threshold, ReportsWhatWasSetAndTakesAValueOutsideTheEnumerationAsTheDefault) {
    const std::pair<hlog_level, hlog_level> cases[] = {
        {hlog_level::HLOG_WARN, hlog_level::HLOG_WARN},
        {hlog_level::HLOG_CRIT, hlog_level::HLOG_CRIT},
        {hlog_level::HLOG_ERR, hlog_level::HLOG_ERR},
        {hlog_level::HLOG_INFO, hlog_level::HLOG_INFO},
        {hlog_level::HLOG_DEBUG, hlog_level::HLOG_DEBUG},
        {static_cast<hlog_level>(4), hlog_level::HLOG_INFO},
        {static_cast<hlog_level>(-2), hlog_level::HLOG_INFO},
        {static_cast<hlog_level>(0x102), hlog_level::HLOG_INFO},
        {static_cast<hlog_level>(0xff), hlog_level::HLOG_INFO},
        {static_cast<hlog_level>(INT_MIN), hlog_level::HLOG_INFO},
    };
    for (const auto& [set, reported] : cases) {
        SCOPED_TRACE(static_cast<int>(set));
        hlog::set_threshold(hlog_level::HLOG_CRIT);
        hlog::set_threshold(set);
        EXPECT_EQ(hlog::threshold(), reported);
        stdout_capture capture;
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_DEBUG, "debug");
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "info");
        std::vector<std::string> expected;
        if (reported == hlog_level::HLOG_DEBUG) {
            expected.emplace_back("debug");
        }
        if (reported <= hlog_level::HLOG_INFO) {
            expected.emplace_back("info");
        }
        EXPECT_EQ(messages_of(capture.finish()), expected);
    }
}

// A dropped line returns before it would take the stream, so a stream held elsewhere (a
// reader stalled on a full pipe, say) cannot hold it up.
TEST_F(Threshold, ADroppedLineDoesNotWaitForTheStream) {
    hlog::set_threshold(hlog_level::HLOG_WARN);
    hlog* logger = hlog::getLogger();
    stdout_capture capture;
    hold_stream(stdout);
    std::future<void> dropped = std::async(
        std::launch::async, [logger] { logger->WRITE_LOG(hlog_level::HLOG_INFO, "dropped"); });
    const bool returned = dropped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release_stream(stdout);
    dropped.wait();
    EXPECT_TRUE(returned) << "a dropped line waited for the stream";
    EXPECT_EQ(capture.finish(), "");
}

// Every thread waits in arrive_and_wait() until all have arrived; usable again and again.
class barrier {
public:
    explicit barrier(int count) : count_(count) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long generation = generation_;
        if (++waiting_ == count_) {
            waiting_ = 0;
            ++generation_;
            all_arrived_.notify_all();
            return;
        }
        all_arrived_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    const int count_;
    int waiting_ = 0;
    long generation_ = 0;
};

// In each phase one thread sets the threshold, then, while the writers log, keeps setting it,
// switching between two values; a phase whose two values are the same must come out exactly.
// The barrier between phases is what makes "the next line" well defined for the others.
TEST_F(Threshold, AChangeMadeOnOneThreadHoldsForTheNextLineOfEveryOther) {
    struct phase {
        hlog_level first;
        hlog_level second;
    };
    const phase phases[] = {
        {hlog_level::HLOG_WARN, hlog_level::HLOG_WARN},
        {hlog_level::HLOG_CRIT, hlog_level::HLOG_CRIT},
        {hlog_level::HLOG_INFO, hlog_level::HLOG_INFO},
        {hlog_level::HLOG_WARN, hlog_level::HLOG_ERR},
        {hlog_level::HLOG_ERR, hlog_level::HLOG_ERR},
        {hlog_level::HLOG_DEBUG, hlog_level::HLOG_INFO},
        {static_cast<hlog_level>(9), static_cast<hlog_level>(9)},
        {hlog_level::HLOG_DEBUG, hlog_level::HLOG_DEBUG},
        {hlog_level::HLOG_CRIT, hlog_level::HLOG_CRIT},
    };
    constexpr int kPhases = static_cast<int>(std::size(phases));
    constexpr int kWriters = 6;
    constexpr int kRounds = 100;
    const hlog_level written[] = {hlog_level::HLOG_DEBUG,     hlog_level::HLOG_INFO,
                                  hlog_level::HLOG_WARN,      hlog_level::HLOG_ERR,
                                  hlog_level::HLOG_CRIT,      static_cast<hlog_level>(7),
                                  static_cast<hlog_level>(-2)};

    barrier gate(kWriters + 1);
    std::atomic<int> finished{0};
    stdout_capture capture;
    std::thread setter([&] {
        for (const phase& p : phases) {
            hlog::set_threshold(p.first);
            finished.store(0);
            gate.arrive_and_wait();
            for (bool use_first = false; finished.load() < kWriters; use_first = !use_first) {
                hlog::set_threshold(use_first ? p.first : p.second);
                std::this_thread::yield();
            }
            gate.arrive_and_wait();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            hlog* logger = hlog::getLogger();
            for (int p = 0; p < kPhases; ++p) {
                gate.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    for (const hlog_level level : written) {
                        logger->WRITE_LOG(level, "p%d w%d l%d r%d", p, w, static_cast<int>(level),
                                          round);
                    }
                }
                finished.fetch_add(1);
                gate.arrive_and_wait();
            }
        });
    }
    setter.join();
    for (std::thread& t : writers) {
        t.join();
    }

    // Lines per phase and level value; each writer's lines in its own order.
    std::map<std::pair<int, int>, int> count;
    std::vector<std::pair<int, int>> last(kWriters, {-1, 0});
    for (const std::string& message : messages_of(capture.finish())) {
        int p = -1, w = -1, level = 0, round = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "p%d w%d l%d r%d", &p, &w, &level, &round), 4)
            << message;
        ASSERT_TRUE(p >= 0 && p < kPhases && w >= 0 && w < kWriters) << message;
        const std::pair<int, int> at{p, round};
        ASSERT_LE(last[w], at) << "out of order: " << message;
        last[w] = at;
        ++count[{p, level}];
    }
    const auto floor_of = [](hlog_level set) {
        return in_enumeration(set) ? static_cast<int>(set) : 0;
    };
    constexpr int kAll = kWriters * kRounds;
    for (int p = 0; p < kPhases; ++p) {
        const int low = std::min(floor_of(phases[p].first), floor_of(phases[p].second));
        const int high = std::max(floor_of(phases[p].first), floor_of(phases[p].second));
        for (const hlog_level level : written) {
            const int value = static_cast<int>(level);
            SCOPED_TRACE("phase " + std::to_string(p) + ", level " + std::to_string(value));
            const int got = count[{p, value}];
            if (!in_enumeration(level) || value >= high) {
                EXPECT_EQ(got, kAll);
            } else if (value < low) {
                EXPECT_EQ(got, 0);
            } else {
                EXPECT_LE(got, kAll);
            }
        }
    }
}

}  // namespace
