// The time-based jingle break, as a listener of a real icecast2 hears it:
// queued once the interval (one minute, the shortest there is) has passed
// since the program started, and put on air at the next track boundary, never
// in the middle of a track. Its own program: it waits for the real minute.
#include "../jingles/jingles_fixture.h"

TEST_F(OnAirJingles, ATimeBasedBreakGoesOnAirAtTheNextTrackBoundary) {
    const std::vector<std::string> Tracks = {Tone("a.wav", 400, 4), Tone("b.wav", 500, 4),
                                             Tone("c.wav", 600, 4)};
    const std::string J1 = Tone("j1.wav", 1000, 2);
    WritePlaylist(Tracks);
    WriteCartwall({{"j1", J1}});
    const auto Started = std::chrono::steady_clock::now();
    GoOnAir(R"("jingleIntervalMin":1)");
    ASSERT_FALSE(HasFatalFailure());
    TStreamListener Listener(Ice.Port(), Mount);
    StartWatching();

    const std::string Queued = "Vinhetas agendadas: 1 item(ns) apos a musica atual.";
    ASSERT_TRUE(WaitLogged(Queued, 90000)) << LogText();
    EXPECT_GE(std::chrono::steady_clock::now() - Started, std::chrono::seconds(59))
        << "not before the interval has passed";
    ASSERT_TRUE(WaitLogged("Sequencia de vinhetas terminou.", 15000)) << LogText();
    // Into the track after the break.
    const std::vector<TToneRun> Runs = FinishAfter(6500, Listener);
    const std::vector<int> Order = ToneOrder(Runs);
    ASSERT_EQ(std::count(Order.begin(), Order.end(), 1000), 1) << RunsText(Runs);
    const size_t J = static_cast<size_t>(std::find(Order.begin(), Order.end(), 1000) - Order.begin());
    ASSERT_GE(J, 1u) << RunsText(Runs);
    ASSERT_GE(Runs.size(), J + 2) << RunsText(Runs);
    // The track before the break played to its end, the break followed, and
    // the playlist went on with the next track, from its start.
    EXPECT_NEAR(Runs[J - 1].Seconds, 4.0, 0.35) << RunsText(Runs);
    EXPECT_NEAR(Runs[J].Seconds, 2.0, 0.35) << RunsText(Runs);
    EXPECT_GE(Runs[J + 1].Seconds, 3.0) << RunsText(Runs);
    const std::vector<int> Cycle = {400, 500, 600};
    const size_t Before =
        static_cast<size_t>(std::find(Cycle.begin(), Cycle.end(), Runs[J - 1].Hz) - Cycle.begin());
    ASSERT_LT(Before, Cycle.size()) << RunsText(Runs);
    EXPECT_EQ(Runs[J + 1].Hz, Cycle[(Before + 1) % Cycle.size()]) << RunsText(Runs);
    // Every track before it played whole (the first may have begun before
    // the listener came).
    for (size_t I = 1; I + 1 < J; ++I)
        EXPECT_NEAR(Runs[I].Seconds, 4.0, 0.35) << I << "\n" << RunsText(Runs);
    ExpectSeamless(Listener);
    ExpectLoggedInOrder({Queued, "Break de vinhetas: j1", "Sequencia de vinhetas terminou."});
}
