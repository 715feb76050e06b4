/*
 * Logs its argument count, then any first argument.
 */
#include <hlog.hpp>

int main(int argc, char* argv[]) {
    // argc also counts the program name.
    HLOG(INFO, "consumer started with %d argument(s)", argc - 1);
    if (argc > 1) {
        HLOG(WARN, "first argument: %s", argv[1]);
    }
    return 0;
}
