#include <hlog.hpp>

int main(int argc, char* argv[]) {
    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "consumer started with %d argument(s)",
                                 argc - 1);
    if (argc > 1) {
        hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "first argument: %s", argv[1]);
    }
    return 0;
}
