// hlog's formatter alone against vsnprintf: each expands the same message into a 4 KiB buffer
// on the stack, as a line finished before it is written would be. The ratio of the two is what
// the formatter saves per line before any stream is involved; and the scan of a long argument
// for the bytes to escape against strlen (scan_hlog, scan_strlen). Build with
// -DHLOG_BUILD_BENCH=ON and run ./build-bench/bench/hlog-format-bench.

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hlog_format.hpp"

namespace {

char room[4096];

std::size_t with_hlog(const char* fmt, ...) {
    hlog_detail::format_out out{room, room, room + sizeof room, nullptr, nullptr};
    std::va_list ap;
    va_start(ap, fmt);
    const std::size_t n = hlog_detail::format_message(out, fmt, ap, 0, true);
    va_end(ap);
    return n;
}

int with_vsnprintf(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(room, sizeof room, fmt, ap);
    va_end(ap);
    return n;
}

#define HLOG_FORMAT_BENCH(id, format, ...)                                 \
    void id##_hlog(benchmark::State& state) {                              \
        int n = 0;                                                         \
        for (auto _ : state) {                                             \
            ++n;                                                           \
            benchmark::DoNotOptimize(with_hlog(format, __VA_ARGS__));      \
            benchmark::ClobberMemory();                                    \
        }                                                                  \
    }                                                                      \
    void id##_vsnprintf(benchmark::State& state) {                         \
        int n = 0;                                                         \
        for (auto _ : state) {                                             \
            ++n;                                                           \
            benchmark::DoNotOptimize(with_vsnprintf(format, __VA_ARGS__)); \
            benchmark::ClobberMemory();                                    \
        }                                                                  \
    }                                                                      \
    BENCHMARK(id##_hlog);                                                  \
    BENCHMARK(id##_vsnprintf);

HLOG_FORMAT_BENCH(info, "This is a logger info %d", n)
HLOG_FORMAT_BENCH(request, "request %d from %s took %.3f ms", n, "192.168.10.27", n * 0.0137)
HLOG_FORMAT_BENCH(pair, "%d %s", n, "connected")
HLOG_FORMAT_BENCH(user, "user=%s id=%08x status=%u", "alice", static_cast<unsigned>(n), 200U)
HLOG_FORMAT_BENCH(columns, "%-12s|%8d|%08x", "worker-3", n, static_cast<unsigned>(n))
HLOG_FORMAT_BENCH(queue, "queue depth %zu, %5.1f%% full", static_cast<std::size_t>(n & 1023),
                  (n & 1023) / 10.24)
HLOG_FORMAT_BENCH(rate, "%s: %ld bytes in %.2f s (%.1f MB/s)", "upload", 4096L * n, 1.25,
                  n * 0.0032)
HLOG_FORMAT_BENCH(peer, "connected to %s:%hu", "db.internal",
                  static_cast<unsigned short>(n & 0xffff))
HLOG_FORMAT_BENCH(general, "%g %e", n * 0.37, n * 1.5e-7)
#undef HLOG_FORMAT_BENCH

// The scan of a long argument for the bytes to escape, against strlen over the same text: a
// text of SIZE plain bytes, in cache (1 MiB) and far past it (256 MiB).
void scan_hlog(benchmark::State& state) {
    static std::vector<char> text;
    text.assign(static_cast<std::size_t>(state.range(0)) + 1, 'x');
    text.back() = '\0';
    for (auto _ : state) {
        benchmark::DoNotOptimize(hlog_detail::first_stop<hlog_detail::argument_stop>(text.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void scan_strlen(benchmark::State& state) {
    static std::vector<char> text;
    text.assign(static_cast<std::size_t>(state.range(0)) + 1, 'x');
    text.back() = '\0';
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::strlen(text.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(scan_hlog)->Arg(1 << 20)->Arg(256 << 20);
BENCHMARK(scan_strlen)->Arg(1 << 20)->Arg(256 << 20);

}  // namespace

BENCHMARK_MAIN();
