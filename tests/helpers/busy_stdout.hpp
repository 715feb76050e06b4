#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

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
