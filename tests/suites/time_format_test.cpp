// The shapes of a line's time, set in code: each shows the moment of the call in the zone of the
// process, with the zone's offset at that instant; a flip of the shape while threads log leaves
// every line whole and in one shape.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "platform.hpp"
#include "time_shape.hpp"

namespace {

// Sets TZ and the time's shape for one test, and puts both back afterwards.
class TimeFormat : public testing::Test {
protected:
    // An unset TZ and an empty one are told apart by had_tz_, so that TearDown() can put back
    // either. The value is copied into a string because the pointer getenv() returns need not
    // outlive a later change to the environment.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) {
            saved_tz_ = tz;
        }
        (void)hlog::getLogger();
    }

    // The line format is put back too, since the JSON test would leave it set if a fatal assertion
    // or an exception ended it early. TZ is restored before the zone is reread, or the next test
    // would still run in this one's zone.
    void TearDown() override {
        hlog::set_time_format(hlog_time::HLOG_TIME_SECONDS);
        hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
        set_env("TZ", had_tz_ ? saved_tz_.c_str() : nullptr);
        reread_time_zone();
    }

    // Changing the variable is not enough: the C library may go on using the zone it has already
    // read, so the zone is reread after the change.
    static void set_tz(const char* tz) {
        set_env("TZ", tz);
        reread_time_zone();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

// The zone's offset from UTC at `t`, in seconds east, as the C library has it.
long long offset_at(std::time_t t) {
    char text[Htime::text_capacity];
    // Only the offset is wanted; the text is room the call needs and is thrown away.
    long long offset = 0;
    (void)Htime::format_local_time(t, text, offset);
    return offset;
}

// A moment to the nanosecond, cut to what `shape` shows of it.
struct moment {
    long long seconds;
    // Below one second, 0 to 999999999; not_after() relies on this when it compares seconds first.
    std::uint32_t nanos;
};

// Integer division drops the digits a line does not show: 123456789 ns becomes 123456000 for
// HLOG_TIME_US and 123000000 for the default case, which takes milliseconds and both RFC 3339
// shapes. The result is never later than the moment given.
moment cut_to(hlog_time shape, moment m) {
    switch (shape) {
    case hlog_time::HLOG_TIME_SECONDS:
        return {m.seconds, 0};
    case hlog_time::HLOG_TIME_US:
        return {m.seconds, m.nanos / 1000 * 1000};
    default:
        return {m.seconds, m.nanos / 1000000 * 1000000};
    }
}

// Equal moments pass, since a line may well be written within the same tick as the reading beside
// it.
bool not_after(moment a, moment b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos <= b.nanos);
}

// The clock as a line in `shape` reads it.
moment clock_now(hlog_time shape) {
    // The reading is given the text style with the shape under test; what comes back is not cut,
    // so a caller that needs it cut uses cut_to().
    const hlog_detail::clock_reading now =
        hlog_detail::read_clock({hlog_line_format::HLOG_LINE_TEXT, shape});
    return {static_cast<long long>(now.second), now.nanos};
}

#if defined(_WIN32)
// The Windows C runtime knows no zone names: the same offsets in TZ's own form.
const char* const kZones[] = {"UTC0", "IST-5:30", "NST3:30"};
#else
// Offsets of zero, of whole hours and of half hours on both sides of UTC, so that a lost sign or
// lost minutes would show.
const char* const kZones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"};
#endif

TEST_F(TimeFormat, EachShapeInEachZoneShowsTheMomentOfTheCall) {
    for (const char* zone : kZones) {
        set_tz(zone);
        for (const hlog_time shape : kTimeShapes) {
            SCOPED_TRACE(std::string(zone) + " " + time_pattern(shape));
            hlog::set_time_format(shape);
            stdout_capture capture;
            // Cut because the line is: a reading of .123456789 would otherwise count as later than
            // a line that shows .123 for the same moment. The reading after the call stays whole,
            // as cutting the line's time can only make it earlier.
            const moment before = cut_to(shape, clock_now(shape));
            hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "at %s", zone);
            const moment after = clock_now(shape);
            const std::string out = capture.finish();

            ASSERT_FALSE(out.empty());
            const std::string rest = out.substr(out.find("]:["));
            EXPECT_EQ(rest, std::string("]:[WARNING   ]--[at ") + zone + "]\n");
            line_time time;
            ASSERT_TRUE(parse_line_time(time_field_of(out), time)) << out;
            EXPECT_EQ(time.shape, shape);
            const long long zone_offset = offset_at(static_cast<std::time_t>(before.seconds));
            // The time as parsed is the wall clock read as if it were UTC. Taking the offset off
            // gives the real instant: 05:30:00 in Asia/Kolkata less 19800 seconds is 00:00:00 UTC.
            // The UTC shape needs no such step.
            long long utc = time.seconds;
            if (shape == hlog_time::HLOG_TIME_RFC3339) {
                EXPECT_EQ(time.offset, zone_offset) << out;
                utc -= time.offset;
            } else if (shape != hlog_time::HLOG_TIME_RFC3339_UTC) {
                // These shapes print no offset, so the zone's own is used in its place.
                utc -= zone_offset;
            }
            const moment shown{utc, time.nanos};
            EXPECT_TRUE(not_after(before, shown)) << out << " before " << before.seconds;
            EXPECT_TRUE(not_after(shown, after)) << out << " after " << after.seconds;
        }
    }
}

// A JSON line's time is RFC 3339 in every shape: to the millisecond with the local offset, to
// the microsecond for HLOG_TIME_US, and in UTC with "Z" for HLOG_TIME_RFC3339_UTC.
const char* json_time_pattern(hlog_time shape) {
    switch (shape) {
    case hlog_time::HLOG_TIME_US:
        return "dddd-dd-ddTdd:dd:dd.ddddddsdd:dd";
    case hlog_time::HLOG_TIME_RFC3339_UTC:
        return "dddd-dd-ddTdd:dd:dd.dddZ";
    default:
        return "dddd-dd-ddTdd:dd:dd.dddsdd:dd";
    }
}

TEST_F(TimeFormat, AJsonLineShowsTheMomentOfTheCallInRfc3339InEachShapeAndZone) {
    for (const char* zone : kZones) {
        set_tz(zone);
        for (const hlog_time shape : kTimeShapes) {
            SCOPED_TRACE(std::string(zone) + " " + json_time_pattern(shape));
            hlog::set_time_format(shape);
            // Set anew in each round, because the round puts the text format back once its line is
            // written.
            hlog::set_line_format(hlog_line_format::HLOG_LINE_JSON);
            const hlog_detail::line_style style{hlog_line_format::HLOG_LINE_JSON, shape};
            stdout_capture capture;
            const hlog_detail::clock_reading first = hlog_detail::read_clock(style);
            hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "at %s", zone);
            const hlog_detail::clock_reading last = hlog_detail::read_clock(style);
            hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
            const std::string out = capture.finish();

            const std::string head = "{\"time\":\"";
            // The search starts past the quote that opens the time, so it finds the one that
            // closes it. If the output is too short it gives npos, which the assertions below
            // catch before substr() could throw.
            const std::size_t time_end = out.find('"', head.size());
            ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
            ASSERT_NE(time_end, std::string::npos) << out;
            EXPECT_EQ(out.substr(time_end),
                      std::string("\",\"level\":\"WARNING\",\"msg\":\"at ") + zone + "\"}\n");
            const std::string time = out.substr(head.size(), time_end - head.size());
            // Must hold before the fields are read by position: std::stoll throws where it finds
            // no digits.
            ASSERT_TRUE(matches_pattern(time, json_time_pattern(shape))) << out;

            const auto number = [&](std::size_t at, std::size_t size) {
                return std::stoll(time.substr(at, size));
            };
            const bool us = shape == hlog_time::HLOG_TIME_US;
            const std::size_t digits = us ? 6 : 3;
            // The fields stand at fixed places: year at 0, month at 5, day at 8, hour at 11,
            // minute at 14, second at 17.
            long long utc = days_from_civil(number(0, 4), number(5, 2), number(8, 2)) * 86400 +
                            number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
            if (shape != hlog_time::HLOG_TIME_RFC3339_UTC) {
                // The fraction starts at index 20, so the sign is at 23 after three digits and at
                // 26 after six.
                const std::size_t sign = 20 + digits;
                // Hours and minutes are read without the sign, which then applies to both:
                // "-03:30" gives 3 * 3600 + 30 * 60 = 12600, and so -12600.
                const long long east = number(sign + 1, 2) * 3600 + number(sign + 4, 2) * 60;
                const long long offset = time[sign] == '-' ? -east : east;
                EXPECT_EQ(offset, offset_at(first.second)) << out;
                utc -= offset;
            }
            // Scales the digits to nanoseconds: "123" becomes 123000000, and "123456" in
            // microseconds becomes 123456000.
            const auto nanos =
                static_cast<std::uint32_t>(number(20, digits) * (us ? 1000 : 1000000));
            // Not cut to the shape itself: a JSON line shows milliseconds even for
            // HLOG_TIME_SECONDS, and a cut to the whole second would let a line that is too early
            // pass.
            const moment before = cut_to(us ? hlog_time::HLOG_TIME_US : hlog_time::HLOG_TIME_MS,
                                         {static_cast<long long>(first.second), first.nanos});
            const moment after{static_cast<long long>(last.second), last.nanos};
            const moment shown{utc, nanos};
            EXPECT_TRUE(not_after(before, shown)) << out;
            EXPECT_TRUE(not_after(shown, after)) << out;
        }
    }
}

#if !defined(_WIN32)
struct InstantCase {
    const char* zone;
    std::time_t t;
    const char* time;
};

// Either side of daylight saving's changes: the offset is the zone's at that very second. Each
// instant is another second, since a prefix is kept for its second.
const InstantCase kInstants[] = {
    {"Europe/Berlin", 1774745999, "2026-03-29T01:59:59.000+01:00"},
    {"Europe/Berlin", 1774746000, "2026-03-29T03:00:00.000+02:00"},
    {"Europe/Berlin", 1792889999, "2026-10-25T02:59:59.000+02:00"},
    {"Europe/Berlin", 1792890000, "2026-10-25T02:00:00.000+01:00"},
    {"America/St_Johns", 1772947799, "2026-03-08T01:59:59.000-03:30"},
    {"America/St_Johns", 1772947800, "2026-03-08T03:00:00.000-02:30"},
    {"Asia/Kolkata", 1798761600, "2027-01-01T05:30:00.000+05:30"},
    {"UTC", 1798761601, "2027-01-01T00:00:01.000+00:00"},
};

// The prefix is built for a given instant rather than for the clock's. In October the local time
// steps back from 02:59:59 to 02:00:00, so only the offset tells the two hours apart.
TEST_F(TimeFormat, TheOffsetIsTheZonesAtThatInstantDaylightSavingIncluded) {
    hlog_detail::line_prefix room{};
    // One clock serves all the cases, so an offset wrongly carried over from the second before
    // would show in the next case.
    Htime clock;
    for (const InstantCase& c : kInstants) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.time);
        set_tz(c.zone);
        const hlog_detail::line_prefix& prefix = hlog_detail::prefix_cache::at(
            hlog_level::HLOG_INFO, c.t,
            {hlog_line_format::HLOG_LINE_TEXT, hlog_time::HLOG_TIME_RFC3339}, clock, false, room);
        char text[hlog_detail::prefix_capacity];
        // The nanoseconds are given as 0, hence the ".000" expected in each case. The text's
        // length comes from the end returned, not from a terminator.
        char* const end = hlog_detail::put_prefix(text, prefix, 0);
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(end - text)),
                  std::string("[") + c.time + "]:[INFO      ]--[");
    }
}
#endif

TEST_F(TimeFormat, IsSecondsUntilSetAndAValueOutsideTheEnumerationMeansSeconds) {
    for (const hlog_time shape : kTimeShapes) {
        hlog::set_time_format(shape);
        EXPECT_EQ(hlog::time_format(), shape);
    }
    // One value above the enumeration and one below it.
    hlog::set_time_format(static_cast<hlog_time>(99));
    EXPECT_EQ(hlog::time_format(), hlog_time::HLOG_TIME_SECONDS);
    hlog::set_time_format(static_cast<hlog_time>(-1));
    EXPECT_EQ(hlog::time_format(), hlog_time::HLOG_TIME_SECONDS);
}

TEST_F(TimeFormat, AFlipWhileEightThreadsLogLeavesEveryLineWholeAndInOneShape) {
    // Half an hour off UTC on either platform, so local and UTC times differ in these lines.
    set_tz(kZones[1]);
    constexpr int threads = 8;
    constexpr int lines = 4000;
    std::atomic<int> running{threads};
    // Halfway, every thread waits for one more flip: on a machine too busy to run the flipping
    // thread meanwhile, the lines still come in two shapes at least.
    std::atomic<int> halfway{0};
    std::atomic<bool> flipped_at_halfway{false};
    std::string out;
    {
        stdout_capture capture;
        hlog::set_time_format(kTimeShapes[0]);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // The thread's number is captured by value, as the loop goes on changing its own.
            pool.emplace_back([&, t] {
                for (int n = 0; n < lines; ++n) {
                    if (n == lines / 2) {
                        halfway.fetch_add(1);
                        while (!flipped_at_halfway.load()) {
                            std::this_thread::yield();
                        }
                    }
                    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "thread %d line %d", t, n);
                }
                running.fetch_sub(1);
            });
        }
        // Starts at 1 because shape 0 is already set, so the first flip is a real change. The loop
        // runs until the last thread has written its last line.
        for (int flip = 1; running.load() != 0; ++flip) {
            // Read before the flip: the waiting threads are let go only by a flip made after all
            // eight had arrived. Read afterwards, it could count a thread that came too late to
            // have waited for that flip.
            const bool all_halfway = halfway.load() == threads;
            hlog::set_time_format(kTimeShapes[flip % 5]);
            if (all_halfway) {
                flipped_at_halfway.store(true);
            }
            std::this_thread::yield();
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
        // Taken after the joins, when no thread can still be writing.
        out = capture.finish();
    }
    const std::vector<std::string> all = split_lines(out);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * lines));
    int shapes_seen[5] = {};
    std::vector<int> next(threads, 0);
    for (const std::string& line : all) {
        line_time time;
        ASSERT_TRUE(parse_line_time(time_field_of(line), time)) << line;
        // The shape's value is the index, so the enumeration has to run from 0 to 4.
        ++shapes_seen[static_cast<int>(time.shape)];
        int t = -1;
        int n = -1;
        const std::string rest = line.substr(line.find("]:["));
        // A result of 2 shows only that both numbers were read; sscanf() would not report a
        // missing "]" at the end. The comparison with the rebuilt line below covers that.
        ASSERT_EQ(std::sscanf(rest.c_str(), "]:[INFO      ]--[thread %d line %d]", &t, &n), 2)
            << line;
        // Guards the use of t as an index into next.
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        // Each thread's lines must come in its own order, from 0 up without a gap. With the total
        // of 32000 checked above, none is lost or written twice.
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
        EXPECT_EQ(rest, "]:[INFO      ]--[thread " + std::to_string(t) + " line " +
                            std::to_string(n) + "]");
    }
    int shapes = 0;
    for (const int seen : shapes_seen) {
        shapes += seen != 0 ? 1 : 0;
    }
    EXPECT_GE(shapes, 2) << "the flips came too late to change any line's shape";
}

}  // namespace
