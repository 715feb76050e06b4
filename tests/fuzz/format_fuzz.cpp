// libFuzzer target: the input's bytes choose formats and arguments (the same generator the
// differential test draws from a seeded engine), and each is formatted by hlog and by
// vsnprintf; a difference aborts with the format and arguments. Built by tests/fuzz/run.sh:
//   clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -Iheaders -Itests/helpers \
//       tests/fuzz/format_fuzz.cpp -o format_fuzz && ./format_fuzz -max_total_time=60

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format_compare.hpp"

namespace {

// The input, eight bytes to a draw; past its end, zeros.
struct byte_source {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t bits() {
        std::uint64_t v = 0;
        const std::size_t n = size < 8 ? size : 8;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    byte_source source{data, size};
    random_conversions<byte_source> conversions(source);
    do {
        std::string failure;
        if (!conversions.next(failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::abort();
        }
    } while (source.size != 0);
    return 0;
}
