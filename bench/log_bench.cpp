// What a log line costs the program that writes it, in wall time and in the CPU time of the
// whole process, written by hlog, by spdlog's synchronous loggers, and by the floors any
// printf-style logger stands on. bench/README.md says how to run and read it.
//
//   hlog-bench [--log-file=PATH] [benchmark flags]
//
// The lines go to PATH (default /dev/null), but for the error_file cases, which always write to
// a regular temporary file; the report goes to the original standard output.
//
// Each group below is a table of cases over one template, so a case is one more row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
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
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// The lines. Every writer puts one whole line on its output; `n` makes the lines differ.

// "[time]:[LEVEL     ]--[" for the present second, computed once for the floors.
std::string prefix_for(const char* level) {
    char text[Htime::text_capacity];
    Htime::format_local_time(std::time(nullptr), text);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[%.32s]:[%-10s]--[", text, level);
    return prefix;
}

const char* warning_prefix() {
    static const std::string prefix = prefix_for("WARNING");
    return prefix.c_str();
}

const char* error_prefix() {
    static const std::string prefix = prefix_for("ERROR");
    return prefix.c_str();
}

const char* info_prefix() {
    static const std::string prefix = prefix_for("INFO");
    return prefix.c_str();
}

// A message of 2,000 characters: this text, a space and seven digits.
const char* long_text() {
    static const std::string text = [] {
        std::string t;
        while (t.size() < 1992) {
            t += "The quick brown fox jumps over the lazy dog. ";
        }
        t.resize(1992);
        return t;
    }();
    return text.c_str();
}

void no_line(int /*n*/) {}

void printf_line(int n) {
    std::printf("%sThis is a logger info %d]\n", warning_prefix(), n);
}

void printf_info_line(int n) {
    std::printf("%sThis is a logger info %d]\n", info_prefix(), n);
}

void fwrite_line(int /*n*/) {
    static const std::string line = std::string(warning_prefix()) + "This is a logger info 1]\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// The line finished on the stack by snprintf, then one fwrite: the floor of a logger that
// hands the stream only whole lines.
void snprintf_fwrite_line(int n) {
    char line[256];
    const int size =
        std::snprintf(line, sizeof line, "%sThis is a logger info %d]\n", warning_prefix(), n);
    std::fwrite(line, 1, static_cast<std::size_t>(size), stdout);
}

void hlog_line(int n) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "This is a logger info %d", n);
}

// An INFO line, which the below-threshold case drops.
void hlog_info_line(int n) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "This is a logger info %d", n);
}

// The same two lines through the front door, HLOG.
void hlog_macro_line(int n) {
    HLOG(WARN, "This is a logger info %d", n);
}

void hlog_macro_info_line(int n) {
    HLOG(INFO, "This is a logger info %d", n);
}

void printf_long_line(int n) {
    std::printf("%s%s %07d]\n", warning_prefix(), long_text(), n);
}

void hlog_long_line(int n) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "%s %07d", long_text(), n);
}

// The sweep of message sizes: a "%s" of each size, by hlog and by one printf of the same whole
// line. Every message is the tail of one text of the largest size, so each is its own size
// with no copy made for it, and none has a byte to escape.
constexpr std::size_t kSweepSizes[] = {16, 256, 1024, 2048, 4096, 8192, 65536, 1048576};
constexpr std::size_t kSweepLargest = 1048576;

const char* sweep_text(std::size_t size) {
    static const std::string text = [] {
        std::string t;
        while (t.size() < kSweepLargest) {
            t += "The quick brown fox jumps over the lazy dog. ";
        }
        t.resize(kSweepLargest);
        return t;
    }();
    return text.c_str() + (kSweepLargest - size);
}

template <std::size_t size>
void printf_sweep_line(int /*n*/) {
    std::printf("%s%s]\n", warning_prefix(), sweep_text(size));
}

template <std::size_t size>
void hlog_sweep_line(int /*n*/) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "%s", sweep_text(size));
}

// What a logger that makes every error line durable at least costs.
void printf_fflush_error_line(int n) {
    std::printf("%sThis is a logger info %d]\n", error_prefix(), n);
    std::fflush(stdout);
}

void hlog_error_line(int n) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_ERR, "This is a logger info %d", n);
}

// Formats that real programs log, each written three ways: by hlog, by printf of the same
// whole line, and by fwrite of that line's finished bytes. `n` varies the arguments as a real
// program's would; the fwrite line is finished once, with n = 1.
std::string finished_line(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    const int size = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    return std::string(line, static_cast<std::size_t>(size));
}

#define HLOG_BENCH_MIX(id, format, ...)                                             \
    void id##_printf(int n) {                                                       \
        std::printf("%s" format "]\n", warning_prefix(), __VA_ARGS__);              \
    }                                                                               \
    void id##_hlog(int n) {                                                         \
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, format, __VA_ARGS__);   \
    }                                                                               \
    void id##_fwrite(int /*n*/) {                                                   \
        static const std::string line = [] {                                        \
            const int n = 1;                                                        \
            return finished_line("%s" format "]\n", warning_prefix(), __VA_ARGS__); \
        }();                                                                        \
        std::fwrite(line.data(), 1, line.size(), stdout);                           \
    }

HLOG_BENCH_MIX(request, "request %d from %s took %.3f ms", n, "192.168.10.27", n * 0.0137)
HLOG_BENCH_MIX(pair, "%d %s", n, "connected")
HLOG_BENCH_MIX(user, "user=%s id=%08x status=%u", "alice", static_cast<unsigned>(n), 200U)
HLOG_BENCH_MIX(columns, "%-12s|%8d|%08x", "worker-3", n, static_cast<unsigned>(n))
HLOG_BENCH_MIX(queue, "queue depth %zu, %5.1f%% full", static_cast<std::size_t>(n & 1023),
               (n & 1023) / 10.24)
HLOG_BENCH_MIX(rate, "%s: %ld bytes in %.2f s (%.1f MB/s)", "upload", 4096L * n, 1.25, n * 0.0032)
HLOG_BENCH_MIX(peer, "connected to %s:%hu", "db.internal", static_cast<unsigned short>(n & 0xffff))
#undef HLOG_BENCH_MIX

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

std::shared_ptr<spdlog::logger> with_pattern(std::shared_ptr<spdlog::logger> logger) {
    logger->set_pattern(kPattern);
    return logger;
}

// Each made once, whichever of the benchmark's threads asks first.
spdlog::logger& spdlog_stdout() {
    static const std::shared_ptr<spdlog::logger> logger =
        with_pattern(spdlog::stdout_logger_mt("stdout_mt"));
    return *logger;
}

spdlog::logger& spdlog_stdout_no_flush() {
    static const std::shared_ptr<spdlog::logger> logger =
        with_pattern(std::make_shared<spdlog::logger>("stdout_mt_no_flush",
                                                      std::make_shared<stdout_sink_no_flush>()));
    return *logger;
}

std::string spdlog_file_path;  // set by main before any case runs

// spdlog's usual file logger set up to keep its error lines: flush_on(err).
spdlog::logger& spdlog_error_file() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto made = with_pattern(std::make_shared<spdlog::logger>(
            "error_file", std::make_shared<spdlog::sinks::basic_file_sink_mt>(spdlog_file_path)));
        made->flush_on(spdlog::level::err);
        return made;
    }();
    return *logger;
}

void spdlog_line(int n) {
    spdlog_stdout().warn("This is a logger info {}", n);
}
void spdlog_no_flush_line(int n) {
    spdlog_stdout_no_flush().warn("This is a logger info {}", n);
}
void spdlog_long_line(int n) {
    spdlog_stdout().warn("{} {:07d}", long_text(), n);
}
void spdlog_error_line(int n) {
    spdlog_error_file().error("This is a logger info {}", n);
}
#endif

// ---------------------------------------------------------------------------------------------
// How a case is driven.

double process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// cpu_per_line and wall_per_line: the process's CPU time (every thread, user and system) and
// the wall time from before the first line to after the last thread's last line, over the
// lines of all threads. Taken by thread 0 around the run: the benchmark's other threads wait
// for it asleep, and all have finished when its loop ends. (The benchmark's own "CPU" column
// averages each thread's view of the process clock over its own run, which falls short of
// this when threads finish at different times.)
class run_clock {
public:
    explicit run_clock(const benchmark::State& state) : state_(state) {
        if (state_.thread_index() == 0) {
            cpu_ = process_cpu_ns();
            wall_ = std::chrono::steady_clock::now();
        }
    }
    void report(benchmark::State& state) const {
        if (state.thread_index() != 0) {
            return;
        }
        const double cpu = process_cpu_ns() - cpu_;
        const double wall =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_)
                .count();
        const double lines = static_cast<double>(state.iterations()) * state.threads();
        state.counters["cpu_per_line"] = cpu / lines;
        state.counters["wall_per_line"] = wall / lines;
    }

private:
    const benchmark::State& state_;
    double cpu_ = 0;
    std::chrono::steady_clock::time_point wall_;
};

// A loop of lines as tight as the program can make them, in each of the benchmark's threads.
template <void (*write_line)(int)>
void tight_loop(benchmark::State& state) {
    const run_clock clock(state);
    int n = 0;
    for (auto _ : state) {
        write_line(++n);
    }
    clock.report(state);
    state.SetItemsProcessed(state.iterations());
}

// About a microsecond of the application's own work: a chain of dependent multiplies the
// compiler can neither fold nor drop. main() calibrates the rounds to this machine.
std::uint64_t work_rounds = 300;

std::uint64_t do_work(std::uint64_t x) {
    for (std::uint64_t round = 0; round < work_rounds; ++round) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        x ^= x >> 29;
    }
    benchmark::DoNotOptimize(x);
    return x;
}

void calibrate_work() {
    using clock = std::chrono::steady_clock;
    const std::uint64_t trial = 2000000;
    work_rounds = trial;
    double best = 1e30;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto start = clock::now();
        do_work(static_cast<std::uint64_t>(attempt));
        best =
            std::min(best, std::chrono::duration<double, std::micro>(clock::now() - start).count());
    }
    work_rounds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(trial / best));
}

// The fixed amount of work of the loaded case: this many units of work, each followed by a
// line, shared out over one thread per core. Each iteration is the whole of it, start to join.
constexpr int kLoadedUnits = 300000;

unsigned loaded_threads() {
    return std::max(1U, std::thread::hardware_concurrency());
}

template <void (*write_line)(int)>
void loaded(benchmark::State& state) {
    const unsigned threads = loaded_threads();
    const int units = kLoadedUnits / static_cast<int>(threads);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([units, t] {
                std::uint64_t x = t;
                for (int n = 1; n <= units; ++n) {
                    x = do_work(x);
                    write_line(n);
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    state.counters["threads"] = threads;
    state.counters["lines"] = static_cast<double>(units) * threads;
}

// ---------------------------------------------------------------------------------------------
// Where the error_file cases write: a regular file, whatever --log-file says, so that a flush
// costs what it costs on a real file. Both files are opened for appending and emptied before
// each run, so they stay small.

int log_fd = -1;                // what descriptor 1 is for every other case
int error_fd = -1;              // descriptor 1 during the error_file cases
std::string error_stdout_path;  // hlog's and the floor's file
                                // spdlog's is spdlog_file_path

void to_error_file(const benchmark::State& /*state*/) {
    std::fflush(stdout);
    (void)!ftruncate(error_fd, 0);
#if HLOG_BENCH_SPDLOG
    (void)!truncate(spdlog_file_path.c_str(), 0);
#endif
    dup2(error_fd, STDOUT_FILENO);
}

void back_to_log_file(const benchmark::State& /*state*/) {
    std::fflush(stdout);
    dup2(log_fd, STDOUT_FILENO);
}

std::string make_temp_file(int* fd) {
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/hlog-bench-XXXXXX";
    *fd = mkstemp(path.data());
    if (*fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return path;
}

// JSON lines for the json_line cases, and text again after. Set before the case's threads start
// and put back after they have all finished.
void json_lines_on(const benchmark::State& /*state*/) {
    hlog::set_line_format(hlog_line_format::HLOG_LINE_JSON);
}

void json_lines_off(const benchmark::State& /*state*/) {
    hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
}

// The threshold at WARNING for the below-threshold case, and back as it was after. Set before the
// case's threads start and put back after they have all finished.
hlog_level threshold_before = hlog_level::HLOG_INFO;

void threshold_at_warning(const benchmark::State& /*state*/) {
    threshold_before = hlog::threshold();
    hlog::set_threshold(hlog_level::HLOG_WARN);
}

void threshold_back(const benchmark::State& /*state*/) {
    hlog::set_threshold(threshold_before);
}

void source_location_on(const benchmark::State& /*state*/) {
    hlog::set_source_location(true);
}

void source_location_off(const benchmark::State& /*state*/) {
    hlog::set_source_location(false);
}

// The shape of the line's time for the cases that change it, and back.
hlog_time time_before = hlog_time::HLOG_TIME_SECONDS;

template <hlog_time shape>
void time_in(const benchmark::State& /*state*/) {
    time_before = hlog::time_format();
    hlog::set_time_format(shape);
}

void time_back(const benchmark::State& /*state*/) {
    hlog::set_time_format(time_before);
}

// ---------------------------------------------------------------------------------------------
// The slow pipe: standard output a pipe whose reader takes 4 KiB at a time and sleeps a
// millisecond between reads, as a collector that falls behind does, so writers wait on a full
// pipe. What matters here is how long a caller can be kept: each case reports its slowest call
// and the 99.9th percentile over the calls of every thread.

constexpr int kSlowPipeLines = 400;  // each thread's, every repetition

int slow_pipe_write = -1;
std::thread slow_reader;
std::vector<std::vector<double>> call_ns;  // each thread's call times, made room for in setup

void make_room_for_calls(const benchmark::State& state);

void read_slowly(int fd) {
    char chunk[4096];
    while (read(fd, chunk, sizeof chunk) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
}

void to_slow_pipe(const benchmark::State& state) {
    std::fflush(stdout);
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    slow_pipe_write = ends[1];
    slow_reader = std::thread(read_slowly, ends[0]);
    dup2(slow_pipe_write, STDOUT_FILENO);
    make_room_for_calls(state);
}

void back_from_slow_pipe(const benchmark::State& /*state*/) {
    std::fflush(stdout);
    dup2(log_fd, STDOUT_FILENO);
    close(slow_pipe_write);
    slow_reader.join();
}

// Every call timed on its own, into call_ns; true on thread 0, which then has every thread's
// times, sorted, in `all`. Google Benchmark's threads all finish their loops before any leaves
// it, so thread 0 sees them all.
template <void (*write_line)(int)>
bool time_each_call(benchmark::State& state, std::vector<double>& all) {
    const run_clock clock(state);
    std::vector<double>& mine = call_ns[static_cast<std::size_t>(state.thread_index())];
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        write_line(++n);
        mine.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count());
    }
    clock.report(state);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) {
        return false;
    }
    for (const std::vector<double>& times : call_ns) {
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    return !all.empty();
}

// Room in call_ns for each thread's calls, made before they start, so no thread allocates
// while it is timed.
void make_room_for_calls(const benchmark::State& state) {
    call_ns.assign(static_cast<std::size_t>(state.threads()), {});
    for (std::vector<double>& times : call_ns) {
        times.reserve(static_cast<std::size_t>(state.max_iterations));
    }
}

template <void (*write_line)(int)>
void slow_calls(benchmark::State& state) {
    std::vector<double> all;
    if (time_each_call<write_line>(state, all)) {
        state.counters["slowest_ms"] = all.back() / 1e6;
        state.counters["p999_ms"] = all[all.size() * 999 / 1000] / 1e6;
    }
}

// ---------------------------------------------------------------------------------------------
// How long an error line keeps its caller while every thread logs them flat out into a regular
// file: the median and the 99.9th percentile over the calls of every thread, in microseconds.

constexpr int kLatencyLines = 64000;  // all threads' together, every repetition

template <void (*write_line)(int)>
void error_latency(benchmark::State& state) {
    std::vector<double> all;
    if (time_each_call<write_line>(state, all)) {
        state.counters["median_us"] = all[all.size() / 2] / 1e3;
        state.counters["p999_us"] = all[all.size() * 999 / 1000] / 1e3;
    }
}

void to_error_file_timed(const benchmark::State& state) {
    to_error_file(state);
    make_room_for_calls(state);
}

// The sweep's two outputs: a regular file in $TMPDIR (or /tmp), opened for appending and emptied
// before each run and whenever it has taken kSweepFileLimit bytes, the emptying left out of the
// time; and /dev/null, whose writes cost a call and no copy.

constexpr std::size_t kSweepFileLimit = std::size_t{256} << 20;

int sweep_file_fd = -1;
std::string sweep_file_path;
int dev_null_fd = -1;
bool sweep_into_file = false;

void to_sweep_file(const benchmark::State& /*state*/) {
    std::fflush(stdout);
    (void)!ftruncate(sweep_file_fd, 0);
    dup2(sweep_file_fd, STDOUT_FILENO);
    sweep_into_file = true;
}

void to_dev_null(const benchmark::State& /*state*/) {
    std::fflush(stdout);
    dup2(dev_null_fd, STDOUT_FILENO);
    sweep_into_file = false;
}

void back_from_sweep(const benchmark::State& /*state*/) {
    std::fflush(stdout);
    dup2(log_fd, STDOUT_FILENO);
    (void)!ftruncate(sweep_file_fd, 0);
}

// One thread writing lines of `size` message bytes, the last of them flushed before the clocks
// stop. Into the file, every kSweepFileLimit bytes the lines so far are flushed (on the clocks)
// and the file emptied (off them).
template <void (*write_line)(int), std::size_t size>
void sweep_loop(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    double wall = 0;
    double cpu = 0;
    std::size_t taken = 0;
    auto wall_start = clock::now();
    double cpu_start = process_cpu_ns();
    for (auto _ : state) {
        write_line(0);
        taken += size;
        if (sweep_into_file && taken >= kSweepFileLimit) {
            std::fflush(stdout);
            wall += std::chrono::duration<double, std::nano>(clock::now() - wall_start).count();
            cpu += process_cpu_ns() - cpu_start;
            state.PauseTiming();
            (void)!ftruncate(sweep_file_fd, 0);
            taken = 0;
            state.ResumeTiming();
            wall_start = clock::now();
            cpu_start = process_cpu_ns();
        }
    }
    std::fflush(stdout);
    wall += std::chrono::duration<double, std::nano>(clock::now() - wall_start).count();
    cpu += process_cpu_ns() - cpu_start;
    const double lines = static_cast<double>(state.iterations());
    state.counters["wall_per_line"] = wall / lines;
    state.counters["cpu_per_line"] = cpu / lines;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// ---------------------------------------------------------------------------------------------
// The cases.

// Interference on a shared machine only ever adds time, so the fastest repetition is the
// steadiest measure of a lone thread's cost.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// Wall time by the clock on the wall, CPU time of the whole process (every thread, user and
// system): both divided by the lines of all threads together.
void measure(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->MeasureProcessCPUTime()->ComputeStatistics("min", fastest);
}

struct bench_case {
    const char* name;
    void (*run)(benchmark::State&);
    // Run once before and after each run of the case, outside its threads; may be null.
    void (*setup)(const benchmark::State&) = nullptr;
    void (*teardown)(const benchmark::State&) = nullptr;
};

// The short line `[time]:[WARNING   ]--[This is a logger info N]`, 1, 8 and 16 threads.
const bench_case kTightLoop[] = {
    {"floor_printf", tight_loop<printf_line>},
    {"floor_fwrite", tight_loop<fwrite_line>},
    {"floor_snprintf_fwrite", tight_loop<snprintf_fwrite_line>},
    {"hlog", tight_loop<hlog_line>},
    // What a dropped line costs the caller: an INFO line with the threshold at WARNING.
    {"hlog_below_threshold", tight_loop<hlog_info_line>, threshold_at_warning, threshold_back},
    {"hlog_macro", tight_loop<hlog_macro_line>},
    {"hlog_macro_below_threshold", tight_loop<hlog_macro_info_line>, threshold_at_warning,
     threshold_back},
    // The same HLOG line showing where it was written: ":[log_bench.cpp:NNN]" after the level.
    {"hlog_macro_source", tight_loop<hlog_macro_line>, source_location_on, source_location_off},
    // The same line with its time to the millisecond, and in RFC 3339 with the zone's offset:
    // the precise clock and the fraction's digits on top of a line in whole seconds.
    {"hlog_ms", tight_loop<hlog_line>, time_in<hlog_time::HLOG_TIME_MS>, time_back},
    {"hlog_rfc3339", tight_loop<hlog_line>, time_in<hlog_time::HLOG_TIME_RFC3339>, time_back},
#if HLOG_BENCH_SPDLOG
    {"spdlog_stdout_mt", tight_loop<spdlog_line>},
    {"spdlog_stdout_mt_no_flush", tight_loop<spdlog_no_flush_line>},
#endif
};

// The short line as a JSON line, {"time":...,"level":"WARNING","msg":"This is a logger info N"},
// 1 and 8 threads, against hlog's text line above; and one with quotes to escape.
void hlog_quoted_line(int n) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "user \"%s\" sent %d", "alice", n);
}

const bench_case kJsonLine[] = {
    {"json_line/hlog", tight_loop<hlog_line>, json_lines_on, json_lines_off},
    {"json_line/hlog_quoted", tight_loop<hlog_quoted_line>, json_lines_on, json_lines_off},
    {"json_line/hlog_quoted_as_text", tight_loop<hlog_quoted_line>},
};

// The mix of formats, 1 thread: each by hlog, printf and fwrite of its finished line.
#define HLOG_BENCH_MIX_CASES(id)                                 \
    {"mix/" #id "/floor_printf", tight_loop<id##_printf>},       \
        {"mix/" #id "/floor_fwrite", tight_loop<id##_fwrite>}, { \
        "mix/" #id "/hlog", tight_loop<id##_hlog>                \
    }
const bench_case kMix[] = {
    HLOG_BENCH_MIX_CASES(request), HLOG_BENCH_MIX_CASES(pair),  HLOG_BENCH_MIX_CASES(user),
    HLOG_BENCH_MIX_CASES(columns), HLOG_BENCH_MIX_CASES(queue), HLOG_BENCH_MIX_CASES(rate),
    HLOG_BENCH_MIX_CASES(peer),
};
#undef HLOG_BENCH_MIX_CASES

// One thread per core, a microsecond of work between lines: the time to finish the work.
const bench_case kLoaded[] = {
    {"loaded/none", loaded<no_line>},
    {"loaded/floor_printf", loaded<printf_line>},
    {"loaded/hlog", loaded<hlog_line>},
#if HLOG_BENCH_SPDLOG
    {"loaded/spdlog_stdout_mt", loaded<spdlog_line>},
#endif
};

// A 2,000-character message, 8 threads.
const bench_case kLongLine[] = {
    {"long_line/floor_printf", tight_loop<printf_long_line>},
    {"long_line/hlog", tight_loop<hlog_long_line>},
#if HLOG_BENCH_SPDLOG
    {"long_line/spdlog_stdout_mt", tight_loop<spdlog_long_line>},
#endif
};

// An ERROR line into a regular file, each one kept (flushed) by the logger, 1 and 8 threads.
const bench_case kErrorFile[] = {
    {"error_file/floor_printf_fflush", tight_loop<printf_fflush_error_line>, to_error_file,
     back_to_log_file},
    {"error_file/hlog", tight_loop<hlog_error_line>, to_error_file, back_to_log_file},
#if HLOG_BENCH_SPDLOG
    {"error_file/spdlog_file_mt", tight_loop<spdlog_error_line>, to_error_file, back_to_log_file},
#endif
};

// ERROR lines into a regular file, each call timed, 8, 64 and 256 threads.
const bench_case kErrorLatency[] = {
    {"error_latency/floor_printf_fflush", error_latency<printf_fflush_error_line>,
     to_error_file_timed, back_to_log_file},
    {"error_latency/hlog", error_latency<hlog_error_line>, to_error_file_timed, back_to_log_file},
};

// INFO lines into a regular file, 2, 4 and 8 threads: what the threads burn waiting.
const bench_case kInfoFile[] = {
    {"info_file/floor_printf", tight_loop<printf_info_line>, to_error_file, back_to_log_file},
    {"info_file/hlog", tight_loop<hlog_info_line>, to_error_file, back_to_log_file},
};

// The sweep, 1 thread: "sweep/OUTPUT/SIZE/hlog" and ".../floor_printf" for each message size,
// into the regular file and into /dev/null.
#define HLOG_BENCH_SWEEP_CASES(output, setup, size)                                                \
    {"sweep/" #output "/" #size "/floor_printf", sweep_loop<printf_sweep_line<size>, size>, setup, \
     back_from_sweep},                                                                             \
    {                                                                                              \
        "sweep/" #output "/" #size "/hlog", sweep_loop<hlog_sweep_line<size>, size>, setup,        \
            back_from_sweep                                                                        \
    }
#define HLOG_BENCH_SWEEP_OUTPUT(output, setup)                                                    \
    HLOG_BENCH_SWEEP_CASES(output, setup, 16), HLOG_BENCH_SWEEP_CASES(output, setup, 256),        \
        HLOG_BENCH_SWEEP_CASES(output, setup, 1024), HLOG_BENCH_SWEEP_CASES(output, setup, 2048), \
        HLOG_BENCH_SWEEP_CASES(output, setup, 4096), HLOG_BENCH_SWEEP_CASES(output, setup, 8192), \
        HLOG_BENCH_SWEEP_CASES(output, setup, 65536),                                             \
        HLOG_BENCH_SWEEP_CASES(output, setup, 1048576)
const bench_case kSweep[] = {
    HLOG_BENCH_SWEEP_OUTPUT(file, to_sweep_file),
    HLOG_BENCH_SWEEP_OUTPUT(null, to_dev_null),
};
#undef HLOG_BENCH_SWEEP_OUTPUT
#undef HLOG_BENCH_SWEEP_CASES

// ERROR lines, each kept at once, into the slow pipe, 64 and 256 threads.
const bench_case kSlowPipe[] = {
    {"slow_pipe/floor_printf_fflush", slow_calls<printf_fflush_error_line>, to_slow_pipe,
     back_from_slow_pipe},
    {"slow_pipe/hlog", slow_calls<hlog_error_line>, to_slow_pipe, back_from_slow_pipe},
};

benchmark::internal::Benchmark* add(const bench_case& c) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(c.name, c.run);
    if (c.setup != nullptr) {
        b->Setup(c.setup);
    }
    if (c.teardown != nullptr) {
        b->Teardown(c.teardown);
    }
    return b->Apply(measure);
}

void register_cases() {
    for (const bench_case& c : kTightLoop) {
        add(c)->Threads(1)->Threads(8)->Threads(16);
    }
    for (const bench_case& c : kJsonLine) {
        add(c)->Threads(1)->Threads(8);
    }
    for (const bench_case& c : kMix) {
        add(c)->Threads(1);
    }
    for (const bench_case& c : kLoaded) {
        add(c)->Unit(benchmark::kMillisecond);
    }
    for (const bench_case& c : kLongLine) {
        add(c)->Threads(8);
    }
    for (const bench_case& c : kErrorFile) {
        add(c)->Threads(1)->Threads(8);
    }
    for (const bench_case& c : kErrorLatency) {
        for (const int threads : {8, 64, 256}) {
            add(c)->Threads(threads)->Iterations(kLatencyLines / threads);
        }
    }
    for (const bench_case& c : kInfoFile) {
        add(c)->Threads(2)->Threads(4)->Threads(8);
    }
    for (const bench_case& c : kSweep) {
        add(c)->Threads(1);
    }
    for (const bench_case& c : kSlowPipe) {
        add(c)->Threads(64)->Threads(256)->Iterations(kSlowPipeLines);
    }
}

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

// --write-lines=WRITER:SIZE:COUNT: COUNT sweep lines of a SIZE-byte message by WRITER (hlog or
// printf) to standard output, and nothing else, for a count of the writes they take (strace;
// bench/write_counts.sh). The short-lived thread makes it the benchmark's footing.
int write_lines(const char* what) {
    char writer[16] = {};
    std::size_t size = 0;
    long count = 0;
    if (std::sscanf(what, "%15[a-z]:%zu:%ld", writer, &size, &count) != 3) {
        std::fprintf(stderr, "--write-lines=WRITER:SIZE:COUNT, WRITER hlog or printf\n");
        return 2;
    }
    const bool by_hlog = std::strcmp(writer, "hlog") == 0;
    const std::size_t* const known =
        std::find(std::begin(kSweepSizes), std::end(kSweepSizes), size);
    if ((!by_hlog && std::strcmp(writer, "printf") != 0) || known == std::end(kSweepSizes)) {
        std::fprintf(stderr, "--write-lines: unknown writer or size\n");
        return 2;
    }
    std::thread([] {}).join();
    const char* const text = sweep_text(size);
    (void)hlog::getLogger();
    for (long n = 0; n < count; ++n) {
        if (by_hlog) {
            hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "%s", text);
        } else {
            std::printf("%s%s]\n", warning_prefix(), text);
        }
    }
    std::fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    std::string log_path = "/dev/null";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--log-file=", 11) == 0) {
            log_path = argv[i] + 11;
        } else if (std::strncmp(argv[i], "--write-lines=", 14) == 0) {
            return write_lines(argv[i] + 14);
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());

    std::fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (report_fd < 0 || log_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0) {
        std::perror(log_path.c_str());
        return 1;
    }
    fd_buf report_buf(report_fd);
    std::ostream report(&report_buf);

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }

    int spdlog_fd = -1;
    error_stdout_path = make_temp_file(&error_fd);
    const std::string spdlog_path = make_temp_file(&spdlog_fd);
    close(spdlog_fd);
#if HLOG_BENCH_SPDLOG
    spdlog_file_path = spdlog_path;
#endif
    // Appending, as spdlog's file sink does, so emptying the file between runs needs no seek.
    if (fcntl(error_fd, F_SETFL, O_APPEND) < 0) {
        std::perror(error_stdout_path.c_str());
        return 1;
    }
    sweep_file_path = make_temp_file(&sweep_file_fd);
    dev_null_fd = open("/dev/null", O_WRONLY);
    if (fcntl(sweep_file_fd, F_SETFL, O_APPEND) < 0 || dev_null_fd < 0) {
        std::perror(sweep_file_path.c_str());
        return 1;
    }

    // Most programs that log have threads, and the C library takes the stream's lock only
    // once a second thread has existed: one short-lived thread puts every 1-thread case on
    // that footing, whatever order the cases run in.
    std::thread([] {}).join();

    calibrate_work();
    benchmark::AddCustomContext("loaded_threads", std::to_string(loaded_threads()));
    benchmark::AddCustomContext("work_rounds_per_us", std::to_string(work_rounds));
    register_cases();

    benchmark::ConsoleReporter console(isatty(report_fd) != 0
                                           ? benchmark::ConsoleReporter::OO_ColorTabular
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    std::fflush(stdout);
    unlink(error_stdout_path.c_str());
    unlink(sweep_file_path.c_str());
    unlink(spdlog_path.c_str());
    return 0;
}
