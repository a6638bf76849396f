// Listener samples go into the history only while the station is on air and
// only when the server answered.
#include "history/uhistory.h"
#include "server/ulistenersampler.h"

#include "support/program.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(ListenerSampler, SamplesOnlyOnAirAndOnlyAnswers) {
    TTempDir Dir;
    THistoryStore Store(Dir.File("history.db"));
    // Live decides whether the station counts as on air, Answers whether the reply counts as an
    // answer, and Asked counts how often the server was asked.
    std::atomic<bool> Live{false}, Answers{true};
    std::atomic<int> Asked{0};
    {
        TListenerSampler S(
            Store, [&] { return Live.load(); },
            [&] {
                ++Asked;
                // The stored point later has average 7 and most 9, so the two numbers after the
                // flag are what an answered sample records.
                return TListenerSampler::TCount{Answers.load(), 7, 9};
            },
            20);
        // The sampler gets 200 ms off air, and any question to the server in that time fails the
        // next check.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Asked.load(), 0) << "off air the server is not asked";
        Live = true;
        ASSERT_TRUE(WaitUntil([&] { return Asked.load() >= 3; }, 10000));
        Answers = false;
        const int Before = Asked.load();
        ASSERT_TRUE(WaitUntil([&] { return Asked.load() >= Before + 3; }, 10000));
    }
    ASSERT_TRUE(Store.WaitWritten(5000));
    // The whole time range gives exactly one point with the values 7 and 9, which shows that the
    // asks made after Answers went false added nothing.
    const auto Points = Store.Listeners(0, INT64_MAX, INT64_MAX / 2);
    ASSERT_EQ(Points.size(), 1u);
    EXPECT_DOUBLE_EQ(Points[0].Average, 7.0);
    EXPECT_EQ(Points[0].Most, 9);
}
