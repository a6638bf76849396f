// Quit signals: the quick "asked" step runs at once on a thread of its own,
// even while the main thread is busy; the quit itself runs on the main loop.
#include "platform/usignals.h"

#include "support/program.h"

#include <atomic>
#include <csignal>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>

TEST(QuitSignals, TheAskedStepRunsAtOnceAndTheQuitOnTheMainLoop) {
    for (int Sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(Sig);
        std::atomic<int> Asked{0};
        std::atomic<bool> AskedElsewhere{false};
        int Quits = 0;
        std::thread::id QuitOn;
        const std::thread::id Main = std::this_thread::get_id();
        InstallQuitHandler(
            [&] {
                ++Quits;
                QuitOn = std::this_thread::get_id();
            },
            [&] {
                AskedElsewhere = std::this_thread::get_id() != Main;
                ++Asked;
            });
        ASSERT_EQ(raise(Sig), 0);
        // The main loop does not run here, as when the main thread waits for
        // a server: the asked step runs all the same, the quit waits.
        EXPECT_TRUE(WaitUntil([&] { return Asked == 1; }, 3000));
        EXPECT_TRUE(AskedElsewhere);
        EXPECT_EQ(Quits, 0);
        // Once the main loop gets its turn, the quit runs there, once.
        EXPECT_TRUE(WaitUntil(
            [&] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return Quits == 1;
            },
            3000));
        EXPECT_EQ(QuitOn, Main);
        InstallQuitHandler(nullptr);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(Quits, 1);
        EXPECT_EQ(Asked, 1);
    }
}
