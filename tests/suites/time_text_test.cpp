#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "htime.hpp"
#include "log_line.hpp"
#include "platform.hpp"

namespace {

// Sets TZ for one test and puts the process's own setting back afterwards.
class TimeText : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) {
            saved_tz_ = tz;
        }
        set_tz("UTC0");
    }

    void TearDown() override {
        set_env("TZ", had_tz_ ? saved_tz_.c_str() : nullptr);
        reread_time_zone();
    }

    static void set_tz(const char* tz) { set_env("TZ", tz); }

    static std::string text_of(std::time_t t) {
        char out[Htime::text_capacity];
        const std::size_t size = Htime::format_local_time(t, out);
        EXPECT_EQ(std::string(out).size(), size);
        return std::string(out, size);
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

struct MomentCase {
    std::time_t t;
    const char* text;
};

// Chosen in UTC to put one-digit months, days, hours, minutes and seconds, midnight and one in
// the afternoon, and a leap day in the text. The Windows C runtime's local time ends at
// 3001-01-01 07:59:59 UTC (the last second of the year 3000 in every zone), so there a later
// moment has no text.
const MomentCase kMoments[] = {
    {0, "1970-01-01 00:00:00"},
    {981173106, "2001-02-03 04:05:06"},
    {1234567890, "2009-02-13 23:31:30"},
    {1709215200, "2024-02-29 14:00:00"},
    {1798722000, "2026-12-31 13:00:00"},
    {1798761599, "2026-12-31 23:59:59"},
    {1798761600, "2027-01-01 00:00:00"},
    {32535244799, "3001-01-01 07:59:59"},
#if defined(_WIN32)
    {32535244800, ""},
    {253402300799, ""},
#else
    {32535244800, "3001-01-01 08:00:00"}, {253402300799, "9999-12-31 23:59:59"},
#endif
};

TEST_F(TimeText, FormatsMomentsWithLeadingZerosAndTwentyFourHours) {
    for (const MomentCase& c : kMoments) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(c.t), c.text);
    }
}

TEST_F(TimeText, FollowsTheTimeZoneSettingOfTheMoment) {
    const std::time_t t = 1234567890;
    EXPECT_EQ(text_of(t), "2009-02-13 23:31:30");
    set_tz("IST-5:30");
    EXPECT_EQ(text_of(t), "2009-02-14 05:01:30");
    set_tz("EST5");
    EXPECT_EQ(text_of(t), "2009-02-13 18:31:30");
}

TEST_F(TimeText, IsEmptyForAMomentLocalTimeCannotHold) {
    EXPECT_EQ(text_of(std::numeric_limits<std::time_t>::max()), "");
}

TEST_F(TimeText, ReadsTheClockAsUtcWhenTzIsUtc) {
    Htime timer;
    const std::time_t before = std::time(nullptr);
    const std::string text = timer.get_local_time_now();
    const std::time_t after = std::time(nullptr);

    EXPECT_TRUE(is_time_text(text)) << text;
    EXPECT_GE(timer.last_reading(), before);
    EXPECT_LE(timer.last_reading(), after);
    EXPECT_EQ(text, text_of(timer.last_reading()));

    const std::tm utc = utc_of(timer.last_reading());
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &utc);
    EXPECT_EQ(text, expected);
}

TEST_F(TimeText, GivesEqualTextsWithinOneSecond) {
    Htime timer;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string first = timer.get_local_time_now();
        const std::time_t first_second = timer.last_reading();
        const std::string second = timer.get_local_time_now();
        if (timer.last_reading() == first_second) {
            EXPECT_EQ(first, second);
            return;
        }
    }
    FAIL() << "no two readings fell within one second";
}

TEST_F(TimeText, StartsWithNoReading) {
    const Htime timer;
    EXPECT_EQ(timer.last_reading(), 0);
}

}  // namespace

// A reading for a line gives what the C library gives for every moment, across daylight
// saving's changes and a change of TZ, though within a checked span it does not ask it.
TEST_F(TimeText, ReadingsForLinesAgreeWithTheCLibraryAcrossZoneChanges) {
#if defined(_WIN32)
    const char* const zones[] = {"UTC0", "IST-5:30", "EST5EDT", "NST3:30NDT"};
#else
    const char* const zones[] = {"Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe",
                                 "Asia/Kolkata", "EST5EDT,M3.2.0,M11.1.0"};
#endif
    // 2026-03-07 to 2026-04-06 UTC, which holds each zone's change of offset of the spring (Lord
    // Howe's, of half an hour, on 04-05), in steps of 17 min 13 s, so that readings fall either
    // side of each change and past each day's span.
    const std::time_t begin = 1772841600;
    Htime timer;
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        set_tz(zone);
        for (std::time_t t = begin; t < begin + 30 * 86400; t += 1033) {
            char text[Htime::text_capacity];
            long long offset = 0;
            const std::size_t size = timer.read_for_line(t, text, offset);
            ASSERT_EQ(std::string(text, size), text_of(t)) << t;
            long long expected = 0;
            (void)Htime::format_local_time(t, text, expected);
            ASSERT_EQ(offset, expected) << t;
        }
    }
}
