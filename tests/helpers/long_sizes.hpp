#pragma once

#include <cstddef>

// The message sizes the long line tests write, from a short line to one far past the stream's
// buffer, and how the child and the test agree on which thread writes which.
constexpr std::size_t long_sizes[] = {16, 256, 1024, 2048, 4096, 8192, 65536, 1048576};
constexpr int long_size_count = sizeof long_sizes / sizeof long_sizes[0];

// The size of line `n` of thread `t`: every size once a round, each thread in its own order, so
// that lines of different sizes meet.
inline std::size_t long_size_of(int t, int n) {
    return long_sizes[(n * 3 + t) % long_size_count];
}

inline char long_letter(int t) {
    return static_cast<char>('a' + t % 26);
}
