// Now playing on a real icecast2: the engine plays generated tagged files
// from the player source on an Icecast mount and on the SHOUTcast source
// port; after the start and after every track switch the server's status page
// shows the title of the track on air for the mount, and a listener that asks
// for in-stream metadata reads StreamTitle='Artist - Title'.
#include "engine/umetadata.h"
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "playlist/uplaylist.h"
#include "support/enginewatch.h"
#include "support/icecast.h"
#include "support/icy.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

const char* const SourcePass = "Fonte-S3creta@42";

struct TTrack {
    std::string File; // in the test's folder
    std::string Artist, Title;
    std::string Song; // what the server must show
};

// Accents, an ampersand and quotes in the tags; one file without tags.
const TTrack Tracks[] = {
    {"um.mp3", "João Gilberto", "Chega de Saudade", "João Gilberto - Chega de Saudade"},
    {"dois.mp3", "Zé & Cia", "Café 'Forte' & Pão", "Zé & Cia - Café 'Forte' & Pão"},
    {"Sem Tags - Vinheta.mp3", "", "", "Sem Tags - Vinheta"},
};

// A 40 s 440 Hz MP3 with the given tags (none when both are empty).
void MakeTrack(const std::string& Path, const std::string& Artist, const std::string& Title) {
    std::vector<std::string> Args = {
        "-hide_banner", "-loglevel", "error", "-y",
        "-f",           "lavfi",     "-i",    "sine=frequency=440:sample_rate=44100:duration=40"};
    if (!Artist.empty()) Args.insert(Args.end(), {"-metadata", "artist=" + Artist});
    if (!Title.empty()) Args.insert(Args.end(), {"-metadata", "title=" + Title});
    Args.insert(Args.end(), {"-c:a", "libmp3lame", "-b:a", "64k", Path});
    TProgram Ff(FindInPath("ffmpeg"), Args);
    ASSERT_EQ(Ff.WaitExit(30000), 0) << Ff.Stderr();
}

class NowPlayingOnAir : public ::testing::Test {
  protected:
    void SetUp() override {
        SetDataFolder(Data.Path());
        for (const TTrack& T : Tracks)
            ASSERT_NO_FATAL_FAILURE(MakeTrack(Data.File(T.File), T.Artist, T.Title));
        Engine = std::make_unique<TStreamEngine>(Config);
        Engine->SetMixerEnabled(false);
        Rec.Attach(*Engine);
        // The host's part: the playlist's current file, and its song from
        // the tags the playlist read (or the file's own for one not current).
        for (const TTrack& T : Tracks)
            ASSERT_GE(Playlist.AddFile(Data.File(T.File), true), 0);
        Engine->OnGetPlayerFile = [this](TStreamEngine*) { return Playlist.Current().Path; };
        Engine->OnGetSongTitle = [this](TStreamEngine*, const std::string& Path) {
            return SongOfFile(&Playlist, Path);
        };
        Config.Update([](TStreamProfile& P) {
            P.Host = "127.0.0.1";
            P.Username = "source";
            P.Password = SourcePass;
            P.AudioSource = "player";
            P.Codec = acMP3;
            P.Bitrate = 64;
            P.SampleRate = 44100;
            P.Channels = 2;
            P.FadeSec = 0;
        });
    }
    void TearDown() override {
        Engine->Stop();
        EXPECT_TRUE(WaitUntil([] { return ChildFFmpegs().empty(); }, 2000)) << "no FFmpeg is left running";
        const std::string Everything = Rec.AllText() + ReadFileText(Data.File("ridizidaze-log.txt"));
        EXPECT_EQ(Everything.find(SourcePass), std::string::npos) << Everything;
        EXPECT_EQ(Everything.find(UrlEncode(SourcePass)), std::string::npos) << Everything;
        Engine.reset();
    }
    // The engine goes on air with the first track; the server shows the mount.
    void GoOnAir(const TIcecastServer& Server, TServerType Type, int Port, const std::string& Mount) {
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = Type;
            P.Port = Port;
            P.Mount = Type == stIcecast2 ? Mount : "/";
        });
        ASSERT_TRUE(Engine->Start()) << Engine->LastError();
        ASSERT_TRUE(Server.WaitForMount(Mount, 10000)) << Server.Log();
    }
    void PutOnAir(size_t Index) { Playlist.SetIndex(static_cast<int32_t>(Index)); }
    size_t LinesStarting(const std::string& Start) {
        std::lock_guard<std::mutex> L(Rec.Lock);
        size_t N = 0;
        for (const std::string& Line : Rec.UiLog)
            N += Line.rfind(Start, 0) == 0 ? 1 : 0;
        return N;
    }
    // The server's status page shows Title for Mount, and so does the status document's song.
    void ExpectTitleOnServer(const TIcecastServer& Server, const std::string& Mount, const std::string& Title,
                             const std::string& Song) {
        EXPECT_TRUE(WaitUntil([&] { return Server.MountTitle(Mount) == Title; }, 15000))
            << "status page: " << Server.MountTitle(Mount) << "\n"
            << Rec.AllText();
        EXPECT_TRUE(WaitUntil([&] { return Engine->NowPlaying() == Song; }, 5000)) << Engine->NowPlaying();
    }

    TTempDir Data;
    TStreamConfig Config;
    TEngineRecorder Rec;
    TPlaylist Playlist{Data.File("playlist.json")};
    std::unique_ptr<TStreamEngine> Engine;
};

} // namespace

TEST_F(NowPlayingOnAir, EveryTrackOnAirIsShownOnTheMount) {
    struct TCase {
        const char* Name;
        bool Shoutcast;
        bool TitleUtf8;
        // What the status page and a listener show for the song: an Icecast
        // mount is told the title's character set and carries it in
        // ISO-8859-1 (its default). A SHOUTcast v1 server keeps the bytes as
        // they came: it is sent ISO-8859-1, so listeners read that and
        // icecast2's status page shows the accents; with the UTF-8 option it
        // gets UTF-8, which icecast2's page takes for ISO-8859-1.
        std::string (*OnStatusPage)(const std::string&);
        std::string (*InStream)(const std::string&);
    } Cases[] = {
        {"Icecast", false, false, [](const std::string& S) { return S; }, Utf8ToLatin1},
        {"SHOUTcast", true, false, [](const std::string& S) { return S; }, Utf8ToLatin1},
        {"SHOUTcast, titles in UTF-8", true, true, Latin1ToUtf8, [](const std::string& S) { return S; }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Rec.Clear();
        PutOnAir(0);
        Config.Update([&](TStreamProfile& P) { P.TitleUtf8 = C.TitleUtf8; });
        TIcecastServer Server(TIcecastOptions{SourcePass, "admin-pw", C.Shoutcast});
        const std::string Mount = C.Shoutcast ? TIcecastServer::ShoutcastMount : "/radio.mp3";
        ASSERT_NO_FATAL_FAILURE(GoOnAir(Server, C.Shoutcast ? stShoutcast1 : stIcecast2,
                                        C.Shoutcast ? Server.ShoutcastSourcePort() : Server.Port(), Mount));
        TIcyListener Listener(Server.Port(), Mount);

        for (size_t I = 0; I < std::size(Tracks); ++I) {
            SCOPED_TRACE(Tracks[I].Song);
            if (I > 0) {
                PutOnAir(I);
                ASSERT_TRUE(Engine->SwitchPlayerTrack()) << Engine->LastError();
            }
            ExpectTitleOnServer(Server, Mount, C.OnStatusPage(Tracks[I].Song), Tracks[I].Song);
            EXPECT_TRUE(Listener.WaitForTitle(C.InStream(Tracks[I].Song), 15000))
                << Listener.Error() << " titles read: " << Listener.Titles().size();
            EXPECT_EQ(LinesStarting("Titulo enviado ao servidor: " + Tracks[I].Song), 1u);
        }
        EXPECT_GT(Listener.MetaInt(), 0);
        EXPECT_EQ(LinesStarting("Titulo nao enviado"), 0u) << Rec.AllText();

        Engine->Stop();
        EXPECT_EQ(Engine->NowPlaying(), "") << "off air nothing is playing";
    }
}

TEST_F(NowPlayingOnAir, ARefusedTitleIsLoggedOnceAndTheStreamGoesOn) {
    TIcecastServer Server(SourcePass, "admin-pw");
    const std::string Mount = "/radio.mp3";
    ASSERT_NO_FATAL_FAILURE(GoOnAir(Server, stIcecast2, Server.Port(), Mount));
    ExpectTitleOnServer(Server, Mount, Tracks[0].Song, Tracks[0].Song);

    // The operator saves another password while on air: the running source
    // keeps its connection, the next titles are refused.
    Config.Update([](TStreamProfile& P) { P.Password = "outra-senha"; });
    for (size_t I : {1u, 2u}) {
        PutOnAir(I);
        ASSERT_TRUE(Engine->SwitchPlayerTrack()) << Engine->LastError();
        const std::string Line =
            "Titulo nao enviado ao servidor (senha recusada (HTTP 401)): " + Tracks[I].Song;
        EXPECT_TRUE(WaitUntil([&] { return LinesStarting(Line) == 1; }, 15000)) << Rec.AllText();
    }
    EXPECT_EQ(LinesStarting("Titulo nao enviado"), 2u) << "one line per change";
    EXPECT_EQ(Server.MountTitle(Mount), Tracks[0].Song);
    EXPECT_EQ(Engine->NowPlaying(), Tracks[0].Song) << "the last title the server took";

    EXPECT_TRUE(Engine->IsRunning());
    EXPECT_EQ(Engine->Status(), ssLive);
    const double F = DominantFrequency(RecordListener(Server.ListenerUrl(Mount), 1.5), 16000);
    EXPECT_NEAR(F, 440.0, 10.0) << "the stream goes on";
    Config.Update([](TStreamProfile& P) { P.Password = SourcePass; });
}
