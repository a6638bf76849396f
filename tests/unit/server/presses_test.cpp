// Presses that fold into the latest while a start runs, and the places of the
// routes that wait.
#include "server/upresses.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

TEST(Presses, ThoseDuringAStartFoldIntoTheLatest) {
    TPressCoalescer Presses;
    std::mutex M;
    std::vector<int> Started;
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
    std::atomic<bool> FirstRunning{false};

    auto First = std::async(std::launch::async, [&] {
        return Presses.Run("pad 1", [&] {
            FirstRunning = true;
            Released.wait(); // a start that takes a while
            std::lock_guard<std::mutex> L(M);
            Started.push_back(0);
        });
    });
    while (!FirstRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ten more presses of the pad while it starts: none waits, none runs now.
    for (int I = 1; I <= 10; ++I)
        EXPECT_FALSE(Presses.Run("pad 1", [&, I] {
            std::lock_guard<std::mutex> L(M);
            Started.push_back(I);
        }));
    // Another pad is not held by it.
    EXPECT_TRUE(Presses.Run("pad 2", [&] {
        std::lock_guard<std::mutex> L(M);
        Started.push_back(100);
    }));
    Release.set_value();
    EXPECT_TRUE(First.get());
    EXPECT_EQ(Started, (std::vector<int>{100, 0, 10})) << "the first, then only the latest";

    // Done: the next press runs at once again.
    EXPECT_TRUE(Presses.Run("pad 1", [&] { Started.push_back(11); }));
    EXPECT_EQ(Started.back(), 11);
}

TEST(RouteQuota, PlacesAreGivenBackWhenTheRequestEnds) {
    TRouteQuota Quota(2);
    {
        const TRouteQuota::TTicket A = Quota.Take(), B = Quota.Take();
        EXPECT_TRUE(A.Held());
        EXPECT_TRUE(B.Held());
        EXPECT_FALSE(Quota.Take().Held()) << "beyond the quota";
    }
    const TRouteQuota::TTicket C = Quota.Take();
    EXPECT_TRUE(C.Held());
}
