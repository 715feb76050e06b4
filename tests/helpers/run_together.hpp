#pragma once

#include <atomic>
#include <thread>
#include <vector>

// Starts `count` threads that each run body(index) once all of them are ready, so their calls
// meet at the same moment, and waits for them all.
template <typename Body>
void run_together(int count, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}
