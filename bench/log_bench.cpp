// Costs one log line `[time]:[WARNING   ]--[This is a logger info N]` takes, written by hlog,
// by spdlog's synchronous stdout logger, and by the floors any printf-style logger stands on.
//
//   hlog-bench [--log-file=PATH] [benchmark flags]
//
// The lines go to PATH (default /dev/null); the report goes to the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "hlog.hpp"

#if HLOG_BENCH_SPDLOG
#define SPDLOG_LEVEL_NAMES \
    { "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF" }
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#endif

namespace {

constexpr int kThreads = 8;

// "[time]:[WARNING   ]--[" for the present second, computed once for the floors.
std::string warning_prefix() {
    char text[Htime::text_capacity];
    Htime::format_local_time(std::time(nullptr), text);
    return std::string("[") + text + "]:[WARNING   ]--[";
}

void floor_printf(benchmark::State& state) {
    static const std::string prefix = warning_prefix();
    int n = 0;
    for (auto _ : state) {
        std::printf("%sThis is a logger info %d]\n", prefix.c_str(), ++n);
    }
    state.SetItemsProcessed(state.iterations());
}

void floor_fwrite(benchmark::State& state) {
    static const std::string line = warning_prefix() + "This is a logger info 1]\n";
    for (auto _ : state) {
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    state.SetItemsProcessed(state.iterations());
}

void hlog_write_log(benchmark::State& state) {
    hlog* logger = hlog::getLogger();
    int n = 0;
    for (auto _ : state) {
        logger->WRITE_LOG(hlog_level::HLOG_WARN, "This is a logger info %d", ++n);
    }
    state.SetItemsProcessed(state.iterations());
}

// An INFO line with the threshold at WARNING: what a dropped line costs the caller. The
// threshold is set and put back by the first thread, outside the timed loop, whose start and end
// every thread waits for.
void hlog_below_threshold(benchmark::State& state) {
    hlog* logger = hlog::getLogger();
    const hlog_level before = hlog::threshold();
    if (state.thread_index() == 0) {
        hlog::set_threshold(hlog_level::HLOG_WARN);
    }
    int n = 0;
    for (auto _ : state) {
        logger->WRITE_LOG(hlog_level::HLOG_INFO, "This is a logger info %d", ++n);
    }
    if (state.thread_index() == 0) {
        hlog::set_threshold(before);
    }
    state.SetItemsProcessed(state.iterations());
}

// Interference on a shared machine only ever adds time, so the fastest repetition is the
// steadiest measure of a case's own cost.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// Every case runs with one thread and with kThreads writing at once, timed by the wall clock.
void configure(benchmark::internal::Benchmark* b) {
    b->Threads(1)->Threads(kThreads)->UseRealTime()->ComputeStatistics("min", fastest);
}

BENCHMARK(floor_printf)->Apply(configure);
BENCHMARK(floor_fwrite)->Apply(configure);
BENCHMARK(hlog_write_log)->Name("hlog")->Apply(configure);
BENCHMARK(hlog_below_threshold)->Apply(configure);

#if HLOG_BENCH_SPDLOG
const char* const kPattern = "[%Y-%m-%d %H:%M:%S]:[%-10l]--[%v]";

// spdlog's stdout sink as it is, but for the fflush it makes after every line.
class stdout_sink_no_flush : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

std::shared_ptr<spdlog::logger> make_spdlog_logger(bool flush_each_line) {
    auto logger = flush_each_line
                      ? spdlog::stdout_logger_mt("stdout_mt")
                      : std::make_shared<spdlog::logger>("stdout_mt_no_flush",
                                                         std::make_shared<stdout_sink_no_flush>());
    logger->set_pattern(kPattern);
    return logger;
}

// Made once, whichever of the benchmark's threads asks first.
std::shared_ptr<spdlog::logger> spdlog_logger(bool flush_each_line) {
    static const std::shared_ptr<spdlog::logger> flushing = make_spdlog_logger(true);
    static const std::shared_ptr<spdlog::logger> not_flushing = make_spdlog_logger(false);
    return flush_each_line ? flushing : not_flushing;
}

void spdlog_stdout_mt(benchmark::State& state, bool flush_each_line) {
    const std::shared_ptr<spdlog::logger> logger = spdlog_logger(flush_each_line);
    int n = 0;
    for (auto _ : state) {
        logger->warn("This is a logger info {}", ++n);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(spdlog_stdout_mt, flush, true)->Name("spdlog_stdout_mt")->Apply(configure);
BENCHMARK_CAPTURE(spdlog_stdout_mt, no_flush, false)
    ->Name("spdlog_stdout_mt_no_flush")
    ->Apply(configure);
#endif

// An ostream over a file descriptor, so the report keeps the original standard output while
// the log lines take descriptor 1.
class fd_buf : public std::streambuf {
public:
    explicit fd_buf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            const ssize_t wrote = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
            if (wrote <= 0) {
                break;
            }
            done += wrote;
        }
        return done;
    }

private:
    int fd_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string log_path = "/dev/null";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--log-file=", 11) == 0) {
            log_path = argv[i] + 11;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());

    std::fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (report_fd < 0 || log_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0) {
        std::perror(log_path.c_str());
        return 1;
    }
    close(log_fd);
    fd_buf report_buf(report_fd);
    std::ostream report(&report_buf);

    // Most programs that log have threads, and the C library takes the stream's lock only
    // once a second thread has existed: one short-lived thread puts every 1-thread case on
    // that footing, whatever order the cases run in.
    std::thread([] {}).join();

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::ConsoleReporter console(isatty(report_fd) != 0
                                           ? benchmark::ConsoleReporter::OO_ColorTabular
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    std::fflush(stdout);
    return 0;
}
