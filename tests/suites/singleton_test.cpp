/*
 * Checks that getLogger gives one shared logger to repeated calls, to a second translation unit,
 * after destroy and to threads racing for it. Tests that need to start without a logger call
 * destroy themselves, so they don't depend on what ran before.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "run_together.hpp"

// Defined in other_unit.cpp; a changed name or parameter there must be repeated here, or the link
// fails.
hlog* logger_seen_by_other_unit();
void log_from_other_unit(int n);

namespace {

TEST(Singleton, EveryCallReturnsTheSameLogger) {
    hlog* first = hlog::getLogger();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(hlog::getLogger(), first);
    EXPECT_EQ(hlog::getLogger(), first);
}

TEST(Singleton, TwoTranslationUnitsShareOneLoggerAndOneOutput) {
    EXPECT_EQ(logger_seen_by_other_unit(), hlog::getLogger());

    stdout_capture capture;
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "from this unit %d", 1);
    log_from_other_unit(2);
    const std::vector<std::string> lines = split_lines(capture.finish());

    // Stops here on a wrong count, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    log_line first, second;
    ASSERT_TRUE(parse_log_line(lines[0], first)) << lines[0];
    ASSERT_TRUE(parse_log_line(lines[1], second)) << lines[1];
    EXPECT_EQ(first.message, "from this unit 1");
    EXPECT_EQ(second.level, "ERROR");
    EXPECT_EQ(second.message, "from the other unit 2");
}

TEST(Singleton, DestroyLeavesGetLoggerWorking) {
    // Gives the first destroy a logger to remove, so that the second meets none.
    hlog::getLogger();
    hlog::destroy();
    hlog::destroy();  // with no logger it does nothing

    stdout_capture capture;
    hlog* fresh = hlog::getLogger();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(hlog::getLogger(), fresh);
    fresh->WRITE_LOG(hlog_level::HLOG_CRIT, "after destroy");
    log_line parsed;
    ASSERT_TRUE(parse_log_line(split_lines(capture.finish()).at(0), parsed));
    EXPECT_EQ(parsed.message, "after destroy");
}

TEST(Singleton, ThreadsMakingTheFirstCallAtOnceGetOneLogger) {
    for (int round = 0; round < 20; ++round) {
        // Without this, only round 0 could race to create the logger; the other 19 would find it
        // made.
        hlog::destroy();
        constexpr int kThreads = 16;
        std::vector<hlog*> seen(kThreads, nullptr);
        // No lock is needed, as each index writes its own slot.
        run_together(kThreads, [&](int i) { seen[i] = hlog::getLogger(); });
        for (hlog* logger : seen) {
            ASSERT_EQ(logger, hlog::getLogger()) << "round " << round;
        }
    }
}

}  // namespace
