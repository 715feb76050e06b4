#include <greeter.hpp>

// The example consumer's two lines: the first from hlog straight, the second through greeter.
int main(int argc, char* argv[]) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "consumer started with %d argument(s)",
                                 argc - 1);
    if (argc > 1) {
        greet(argv[1]);
    }
    return 0;
}
