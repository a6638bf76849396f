// Work handed to the UI thread from other threads: each piece runs once, on
// the thread of the main loop, with what its thread prepared complete (the
// thread-checker build sees the hand-over too).
#include "platform/uuithread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

TEST(UiThread, WorkFromOtherThreadsRunsOnceOnTheMainLoop) {
    constexpr int CThreads = 4, CEach = 200, CWaited = 50;
    const std::thread::id Main = std::this_thread::get_id();
    int Ran = 0; // touched on the main thread only
    std::atomic<int> Elsewhere{0};
    std::vector<std::string> Texts; // prepared by the queuing thread, read on the main thread
    std::vector<std::thread> Queuers;
    for (int T = 0; T < CThreads; ++T)
        Queuers.emplace_back([&, T] {
            for (int I = 0; I < CEach; ++I) {
                std::string Text = std::to_string(T) + ":" + std::to_string(I);
                QueueOnUiThread([&, Text = std::move(Text)] {
                    if (std::this_thread::get_id() != Main) ++Elsewhere;
                    Texts.push_back(Text);
                    ++Ran;
                });
            }
        });
    TUiThreadGate Gate;
    std::atomic<int> Waited{0};
    std::thread Waiter([&] {
        for (int I = 0; I < CWaited; ++I)
            if (Gate.RunAndWait([&] { ++Ran; })) ++Waited;
    });
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Ran < CThreads * CEach + CWaited && std::chrono::steady_clock::now() < Deadline)
        if (!IterateUiLoop(false)) std::this_thread::yield();
    for (auto& T : Queuers)
        T.join();
    Waiter.join();
    EXPECT_EQ(Ran, CThreads * CEach + CWaited);
    EXPECT_EQ(Waited, CWaited);
    EXPECT_EQ(Elsewhere, 0);
    // Every piece once, with the text its thread gave it.
    std::sort(Texts.begin(), Texts.end());
    EXPECT_EQ(std::unique(Texts.begin(), Texts.end()) - Texts.begin(), CThreads * CEach);
    EXPECT_EQ(Texts.front(), "0:0");
    EXPECT_EQ(Texts.back(), "3:99");
}

// Timers tick on the main loop, a tick that answers false ends its timer, and
// a removed timer ticks no more; the loop runs until it is told to quit, also
// from another thread.
TEST(UiThread, TimersTickUntilStoppedAndTheLoopQuits) {
    const std::thread::id Main = std::this_thread::get_id();
    std::vector<std::string> Seen; // main thread only
    std::atomic<int> Elsewhere{0};
    std::thread Quitter;
    unsigned FastId = 0;
    FastId = AddUiTimer(20, [&] {
        if (std::this_thread::get_id() != Main) ++Elsewhere;
        Seen.push_back("fast");
        if (Seen.size() < 3) return true;
        RemoveUiTimer(FastId); // removes itself while it runs
        AddUiTimer(50, [&] {
            Seen.push_back("once");
            // Time enough for a removed or ended timer to show up again.
            AddUiTimer(300, [&] {
                Quitter = std::thread([] { QuitUiLoop(); });
                return false;
            });
            return false;
        });
        return true;
    });
    RunUiLoop();
    Quitter.join();
    EXPECT_EQ(Elsewhere, 0);
    EXPECT_EQ(Seen, (std::vector<std::string>{"fast", "fast", "fast", "once"}));
}
