#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "capture.hpp"
#include "hlog.hpp"
#include "platform.hpp"

// Runs `write` while another thread holds standard output's lock for a moment, so the logger
// finds the stream busy and takes the path that formats the line before taking the stream.
inline void while_stdout_busy(const std::function<void()>& write) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        hold_stream(stdout);
        held.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release_stream(stdout);
    });
    while (!held.load()) {
        std::this_thread::yield();
    }
    write();
    holder.join();
}

// Everything `write` puts on standard output through the logger, with the stream busy when
// `busy`.
inline std::string output_of(const std::function<void(hlog*)>& write, bool busy) {
    stdout_capture capture;
    if (busy) {
        while_stdout_busy([&] { write(hlog::getLogger()); });
    } else {
        write(hlog::getLogger());
    }
    return capture.finish();
}
