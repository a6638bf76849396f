// Jingle breaks on air, as a listener of a real icecast2 hears them: the
// break after a number of tracks, from the chosen cart-wall slots in
// cart-wall order, slotted in between two tracks without a hole; a cart-wall
// jingle started by hand, which interrupts the track at once and hands back
// to it, with a second one queued behind it; a playlist selection that
// cancels a break; the next entry the player's status shows; and off air, a
// cart-wall jingle that only sounds in the studio.
#include "jingles_fixture.h"

namespace {

// The tones of the first Count runs, in order.
std::vector<int> FirstTones(const std::vector<TToneRun>& Runs, size_t Count) {
    std::vector<int> T = ToneOrder(Runs);
    T.resize(std::min(Count, T.size()));
    return T;
}

// The first run of Hz from From on; Runs.size() when there is none.
size_t FindRun(const std::vector<TToneRun>& Runs, int Hz, size_t From = 0) {
    for (size_t I = From; I < Runs.size(); ++I)
        if (Runs[I].Hz == Hz) return I;
    return Runs.size();
}

} // namespace

TEST_F(OnAirJingles, ABreakAfterEveryTwoTracksPlaysTheChosenSlotsInCartwallOrderThenTheNextTrack) {
    const std::string A = Tone("a.wav", 400, 3), B = Tone("b.wav", 500, 3), C = Tone("c.wav", 600, 3),
                      D = Tone("d.wav", 700, 3);
    const std::string J1 = Tone("j1.wav", 1000, 2), J2 = Tone("j2.wav", 1200, 2),
                      J3 = Tone("j3.wav", 1400, 2);
    WritePlaylist({A, B, C, D});
    WriteCartwall({{"j1", J1}, {"j2", J2}, {"j3", J3}});
    // Slot j3 is named first, but the cart wall has j1 first.
    GoOnAir(R"("jingleEveryTracks":2,"jingleAutoSlots":"j3,j1")");
    ASSERT_FALSE(HasFatalFailure());
    TStreamListener Listener(Ice.Port(), Mount);
    StartWatching();

    // A, B, the break (4 s), C, and into D.
    ASSERT_TRUE(WaitLogged("Sequencia de vinhetas terminou.", 30000)) << LogText();
    const std::vector<TToneRun> Runs = FinishAfter(5500, Listener);
    ASSERT_GE(Runs.size(), 6u) << RunsText(Runs);
    EXPECT_EQ(FirstTones(Runs, 6), (std::vector<int>{400, 500, 1000, 1400, 600, 700}))
        << RunsText(Runs) << LogText();
    // The tracks around the break play whole.
    for (size_t I : {size_t(1), size_t(4)})
        EXPECT_NEAR(Runs[I].Seconds, 3.0, 0.35) << RunsText(Runs);
    ExpectSeamless(Listener);
    ExpectLoggedInOrder({"Agenda por faixas: 2 musica(s) tocada(s).",
                         "Vinhetas agendadas: 2 item(ns) apos a musica atual.", "Break de vinhetas: j1",
                         "Proxima vinheta: j3", "Sequencia de vinhetas terminou."});

    // The next entry as the player's status showed it: while B is the
    // current track, the break's first jingle; while C is, the track D.
    int JingleShown = 0, TrackShown = 0, Other = 0;
    for (const nlohmann::json& Doc : PlayerDocs()) {
        if (Doc["jingle"].get<bool>()) continue;
        const nlohmann::json& Next = Doc["next"];
        const std::string Now = Doc["now"]["path"].get<std::string>();
        if (Now == B) {
            const bool Ok = Next["path"] == J1 && Next["title"] == "j1" && Next["artist"] == "Vinheta" &&
                            Next["jingle"] == true && std::abs(Next["duration"].get<double>() - 2.0) < 0.15;
            (Ok ? JingleShown : Other) += 1;
            if (!Ok) ADD_FAILURE() << Doc.dump();
        } else if (Now == C) {
            const bool Ok = Next["path"] == D && Next["title"] == "d" && Next["jingle"] == false &&
                            std::abs(Next["duration"].get<double>() - 3.0) < 0.15;
            (Ok ? TrackShown : Other) += 1;
            if (!Ok) ADD_FAILURE() << Doc.dump();
        }
    }
    EXPECT_GE(JingleShown, 1);
    EXPECT_GE(TrackShown, 1);
}

TEST_F(OnAirJingles, AJingleStartedByHandInterruptsTheTrackQueuesASecondAndHandsBackToTheTrack) {
    // The jingle is started well before the engine asks for what follows A.
    const std::string A = Tone("a.wav", 400, 6), B = Tone("b.wav", 500, 4);
    // The second jingle is started early in the first, before the engine
    // asks for what follows it.
    const std::string J1 = Tone("j1.wav", 1000, 4), J2 = Tone("j2.wav", 1200, 3);
    WritePlaylist({A, B});
    WriteCartwall({{"j1", J1}, {"j2", J2}});
    GoOnAir("");
    ASSERT_FALSE(HasFatalFailure());
    TStreamListener Listener(Ice.Port(), Mount);
    StartWatching();

    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const THttpReply First = Post("/api/cartwall/play", R"({"id":"j1"})");
    EXPECT_EQ(nlohmann::json::parse(First.Body)["ok"], true) << First.Body;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const THttpReply Second = Post("/api/cartwall/play", R"({"id":"j2"})");
    EXPECT_EQ(nlohmann::json::parse(Second.Body)["ok"], true) << Second.Body;

    // Both jingles, then A again from its start, then into B.
    ASSERT_TRUE(WaitLogged("Sequencia de vinhetas terminou.", 20000)) << LogText();
    const std::vector<TToneRun> Runs = FinishAfter(10000, Listener);
    ASSERT_GE(Runs.size(), 5u) << RunsText(Runs);
    EXPECT_EQ(FirstTones(Runs, 5), (std::vector<int>{400, 1000, 1200, 400, 500}))
        << RunsText(Runs) << LogText();
    EXPECT_LT(Runs[0].Seconds, 3.0) << "the track is interrupted at once\n" << RunsText(Runs);
    EXPECT_NEAR(Runs[1].Seconds, 4.0, 0.35) << RunsText(Runs);
    EXPECT_NEAR(Runs[2].Seconds, 3.0, 0.35) << RunsText(Runs);
    EXPECT_NEAR(Runs[3].Seconds, 6.0, 0.35) << "the interrupted track plays again, whole\n" << RunsText(Runs);
    ExpectSeamless(Listener);
    ExpectLoggedInOrder({"Vinheta no ar (solo): j1", "Vinheta na fila: j2", "Proxima vinheta: j2",
                         "Sequencia de vinhetas terminou."});
}

TEST_F(OnAirJingles, SelectingATrackDuringABreakCancelsItAndPutsTheTrackOnAir) {
    const std::string A = Tone("a.wav", 400, 3), B = Tone("b.wav", 500, 3), C = Tone("c.wav", 600, 4);
    const std::string J1 = Tone("j1.wav", 1000, 5), J2 = Tone("j2.wav", 1200, 3);
    WritePlaylist({A, B, C});
    WriteCartwall({{"j1", J1}, {"j2", J2}});
    GoOnAir(R"("jingleEveryTracks":1)");
    ASSERT_FALSE(HasFatalFailure());
    TStreamListener Listener(Ice.Port(), Mount);
    StartWatching();

    // The break is queued 2.5 s before A ends (the engine asks for what
    // follows that far ahead); its first jingle is on air a moment after.
    ASSERT_TRUE(WaitLogged("Break de vinhetas: j1", 15000)) << LogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    EXPECT_EQ(Post("/api/playlist/select", R"({"index":2})").Body, "{\"ok\":true}");
    const std::vector<TToneRun> Runs = FinishAfter(3500, Listener);
    EXPECT_EQ(nlohmann::json::parse(Get("/api/playlist").Body)["index"], 2);
    ASSERT_GE(Runs.size(), 3u) << RunsText(Runs);
    EXPECT_EQ(FirstTones(Runs, 3), (std::vector<int>{400, 1000, 600})) << RunsText(Runs) << LogText();
    EXPECT_LT(Runs[1].Seconds, 3.0) << "the jingle is cut\n" << RunsText(Runs);
    EXPECT_GE(Runs[2].Seconds, 2.5) << "the chosen track plays\n" << RunsText(Runs);
    EXPECT_EQ(FindRun(Runs, 1200), Runs.size()) << "the rest of the break is cancelled\n" << RunsText(Runs);
    ExpectSeamless(Listener);
    ExpectLoggedInOrder({"Break de vinhetas: j1", "Vinheta no ar cancelada (comando do operador)."});
}

TEST_F(OnAirJingles, OffAirACartwallJingleSoundsOnlyInTheStudioAndItsOverlayClearsWhenItEnds) {
    const std::string J1 = Tone("j1.wav", 1000, 2.5);
    WriteCartwall({{"j1", J1}});
    StartProgram(Pulse.Env());
    ASSERT_FALSE(HasFatalFailure());

    const THttpReply Played = Post("/api/cartwall/play", R"({"id":"j1"})");
    const nlohmann::json Answer = nlohmann::json::parse(Played.Body);
    EXPECT_EQ(Answer["ok"], true) << Played.Body;
    EXPECT_EQ(Answer["path"], J1) << Played.Body;
    const nlohmann::json Doc = nlohmann::json::parse(Get("/api/player/status").Body);
    EXPECT_EQ(Doc["jingle"], true) << Doc.dump();
    EXPECT_EQ(Doc["now"]["path"], J1);
    EXPECT_EQ(Doc["now"]["title"], "j1");
    // The studio hears it.
    EXPECT_NEAR(DominantFrequency(CaptureSink(Pulse, 0.8), 8000), 1000, 20);
    // Not on air.
    const nlohmann::json Status = nlohmann::json::parse(Get("/api/status").Body);
    EXPECT_EQ(Status["live"], false);
    EXPECT_FALSE(Ice.MountLive(Mount));
    // Once it has ended, the next status request tidies the overlay.
    EXPECT_TRUE(WaitUntil(
        [&] { return nlohmann::json::parse(Get("/api/player/status").Body)["jingle"] == false; }, 8000));
    // Every track change by the operator cancels jingles, and says so, even
    // without any.
    for (const char* Route : {"/api/player/next", "/api/player/prev"})
        EXPECT_TRUE(Post(Route).Ok) << Route;
    const std::vector<std::string> L = LogTail();
    EXPECT_EQ(std::count(L.begin(), L.end(), "Vinheta no ar cancelada (comando do operador)."), 2)
        << ::testing::PrintToString(L);
    EXPECT_TRUE(std::any_of(L.begin(), L.end(), [](const std::string& S) {
        return S.rfind("Jingle local: j1 ", 0) == 0;
    })) << ::testing::PrintToString(L);
    EXPECT_TRUE(std::none_of(L.begin(), L.end(), [](const std::string& S) {
        return S.rfind("Vinheta no ar (solo)", 0) == 0 || S.rfind("Vinheta agendada", 0) == 0;
    })) << ::testing::PrintToString(L);
}
