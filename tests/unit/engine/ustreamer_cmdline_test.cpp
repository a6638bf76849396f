// Encoder command lines: every argument of the main, player, effects-bus and
// crossfade lines, the Icecast address and the number forms.
#include "base/ustrutil.h"
#include "engine/umixer.h"
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "support/procs.h"
#include "support/tempdir.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

namespace {

using TArgs = std::vector<std::string>;

// Joins with single blanks for comparison. A blank inside an argument isn't marked, so Join alone
// can't tell one argument from two; ArgAfter is used where that matters.
std::string Join(const TArgs& A) {
    std::string S;
    for (const auto& X : A)
        S += (S.empty() ? "" : " ") + X;
    return S;
}

// The argument following Name (empty when Name is absent).
std::string ArgAfter(const TArgs& A, const std::string& Name) {
    // The bound I + 1 < size keeps A[I + 1] in range. A Name in the last place therefore counts as
    // absent, and the first match wins.
    for (size_t I = 0; I + 1 < A.size(); ++I)
        if (A[I] == Name) return A[I + 1];
    return std::string();
}

// The codec and output tail of an MP3 line at 128 kbit/s to standard output.
const TArgs Mp3PipeTail = {"-c:a",           "libmp3lame", "-b:a", "128k", "-write_xing", "0",
                           "-id3v2_version", "0",          "-f",   "mp3",  "pipe:1"};

TArgs Concat(TArgs A, const TArgs& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

bool Has(const TArgs& A, const std::string& Name) {
    return std::find(A.begin(), A.end(), Name) != A.end();
}

class CommandLines : public ::testing::Test {
  protected:
    // The data folder points at the temp folder before the engine is built. Two one-byte tracks
    // are written, both with a blank in the name. The profile gets the host, port and password
    // that the Icecast output lines embed.
    void SetUp() override {
        SetDataFolder(Dir.Path());
        Track = Dir.File("faixa um.mp3");
        Other = Dir.File("faixa dois.mp3");
        WriteFileText(Track, "x");
        WriteFileText(Other, "x");
        Config.Update([](TStreamProfile& P) {
            P.Host = "127.0.0.1";
            P.Port = 8000;
            P.Password = "pw";
            P.FfmpegPath = "ffmpeg";
        });
        Engine = std::make_unique<TStreamEngine>(Config);
        // Logs is guarded by LogLock, and Logged takes the same lock, so the engine's writes and
        // the test's reads never overlap.
        Engine->OnLog = [this](TStreamEngine*, const std::string& M) {
            std::lock_guard<std::mutex> L(LogLock);
            Logs.push_back(M);
        };
    }
    // Switches the source to the player and sets the fade, the mixer switch and the track the
    // engine asks for. The handler keeps its own copy of File.
    void UsePlayer(const std::string& File, bool Mixer, int FadeSec) {
        Config.Update([&](TStreamProfile& P) {
            P.AudioSource = "player";
            P.FadeSec = FadeSec;
        });
        Engine->SetMixerEnabled(Mixer);
        Engine->OnGetPlayerFile = [File](TStreamEngine*) { return File; };
    }
    bool Logged(const std::string& Text) {
        std::lock_guard<std::mutex> L(LogLock);
        return std::find(Logs.begin(), Logs.end(), Text) != Logs.end();
    }

    TTempDir Dir;
    TStreamConfig Config;
    std::unique_ptr<TStreamEngine> Engine;
    std::string Track, Other;
    std::mutex LogLock;
    std::vector<std::string> Logs;
};

} // namespace

// The exact line for a test tone in MP3 to a pipe. The head has 13 arguments, with the lavfi sine
// input built from the sample rate, and Mp3PipeTail adds 11, so 13 + 11 = 24.
TEST_F(CommandLines, TestToneMp3ToPipeIsTheTwentyFourArgumentLine) {
    Config.Update([](TStreamProfile& P) {
        P.AudioSource = "test";
        P.Codec = acMP3;
        P.Bitrate = 128;
        P.SampleRate = 44100;
        P.Channels = 2;
        P.ServerType = stShoutcast1;
    });
    TArgs A;
    ASSERT_TRUE(Engine->BuildEncodeParams(A, true));
    // clang-format off
    const TArgs Expected = Concat({"-hide_banner", "-loglevel", "info", "-re", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100", "-vn", "-ac", "2", "-ar", "44100"},
                                  Mp3PipeTail);
    // clang-format on
    EXPECT_EQ(A, Expected);
    EXPECT_EQ(A.size(), 24u);
}

TEST_F(CommandLines, SourceSelectionAndNormalisedAudioParameters) {
    struct TCase {
        std::string Source;
        bool TestTone;
        int32_t SampleRate, Channels;
        std::string Expected; // the line up to the codec arguments
    } Cases[] = {
        {"test", false, 44100, 2,
         "-hide_banner -loglevel info -re -f lavfi -i sine=frequency=440:sample_rate=44100 -vn -ac 2 -ar "
         "44100"},
        // the test tone wins over the player, and brings no effects bus
        {"player", true, 48000, 1,
         "-hide_banner -loglevel info -re -f lavfi -i sine=frequency=440:sample_rate=48000 -vn -ac 1 -ar "
         "48000"},
        {" TEST ", false, 0, 0,
         "-hide_banner -loglevel info -re -f lavfi -i sine=frequency=440:sample_rate=48000 -vn -ac 2 -ar "
         "48000"},
        {"test", false, 7999, 6,
         "-hide_banner -loglevel info -re -f lavfi -i sine=frequency=440:sample_rate=48000 -vn -ac 6 -ar "
         "48000"},
        {"device", false, 44100, 2,
         "-hide_banner -loglevel info -rtbufsize 16M -f pulse -i studio.monitor -vn -ac 2 -ar 44100"},
        {"", false, 22050, 1,
         "-hide_banner -loglevel info -rtbufsize 16M -f pulse -i studio.monitor -vn -ac 1 -ar 22050"},
    };
    for (const TCase& C : Cases) {
        Config.Update([&](TStreamProfile& P) {
            P.AudioSource = C.Source;
            P.TestTone = C.TestTone;
            P.SampleRate = C.SampleRate;
            P.Channels = C.Channels;
            P.AudioDevice = "  studio.monitor ";
            P.Codec = acAAC;
        });
        // A track is offered even in the tone cases, which shows that the tone still wins over the
        // player.
        Engine->OnGetPlayerFile = [this](TStreamEngine*) { return Track; };
        TArgs A;
        ASSERT_TRUE(Engine->BuildEncodeParams(A, true)) << C.Source;
        const std::string Line = Join(A);
        // Only the part of the line before -c:a is compared; the codec tail has its own test
        // below.
        EXPECT_EQ(Line.substr(0, Line.find(" -c:a")), C.Expected) << C.Source;
        // No case may add the effects bus's tcp input, not even the player case, where the tone is
        // on.
        EXPECT_FALSE(Contains(Line, "tcp://")) << C.Source;
    }
}

TEST_F(CommandLines, CodecAndOutputTail) {
    struct TCase {
        TAudioCodec Codec;
        bool ToPipe;
        std::string Description, Website;
        bool IsPublic;
        std::string Tail;
    } Cases[] = {
        {acAAC, true, "d", "w", true, "-c:a aac -b:a 96k -profile:a aac_low -f adts pipe:1"},
        {acMP3, true, "d", "w", true,
         "-c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 -f mp3 pipe:1"},
        {acMP3, false, "Ao vivo", "http://r.example", true,
         "-c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 -f mp3 -content_type audio/mpeg -ice_name "
         "Radio X -ice_description Ao vivo -ice_genre Rock -ice_url http://r.example -ice_public 1 "
         "icecast://source:pw@127.0.0.1:8000/live"},
        // empty description and web site: their arguments are left out; -ice_public is always there
        {acAAC, false, "", "", false,
         "-c:a aac -b:a 96k -profile:a aac_low -f adts -content_type audio/aac -ice_name Radio X -ice_genre "
         "Rock "
         "-ice_public 0 icecast://source:pw@127.0.0.1:8000/live"},
    };
    for (const TCase& C : Cases) {
        Config.Update([&](TStreamProfile& P) {
            P.Codec = C.Codec;
            P.Bitrate = 96;
            P.StationName = "Radio X";
            P.Description = C.Description;
            P.Genre = "Rock";
            P.Website = C.Website;
            P.IsPublic = C.IsPublic;
            P.Mount = "live";
        });
        TArgs A;
        // Only the codec and output tail is built here, so A holds nothing else.
        Engine->AppendCodecAndOutput(A, C.ToPipe);
        EXPECT_EQ(Join(A), C.Tail);
        // every value is one argument, blanks and all
        if (!C.ToPipe) {
            // ArgAfter shows that the blank in "Radio X" stayed inside a single argument.
            EXPECT_EQ(ArgAfter(A, "-ice_name"), "Radio X");
        }
    }
}

TEST_F(CommandLines, CaptureDeviceAndExecutableFailures) {
    TArgs A;
    Config.Update([](TStreamProfile& P) {
        P.AudioSource = "device";
        P.AudioDevice = "   ";
    });
    // A device made only of blanks counts as no device, and the build fails with the message
    // asking for one.
    EXPECT_FALSE(Engine->BuildEncodeParams(A, true));
    EXPECT_EQ(Engine->LastError(), "Selecione um dispositivo de audio (ou use Player / Tom de teste).");

    Config.Update([&](TStreamProfile& P) {
        P.AudioSource = "test";
        P.FfmpegPath = Dir.File("nao/existe/ffmpeg");
    });
    // A path with folders in it must exist. The error names the path as it was given.
    EXPECT_FALSE(Engine->BuildEncodeParams(A, true));
    EXPECT_EQ(Engine->LastError(), "FFmpeg nao encontrado em: " + Dir.File("nao/existe/ffmpeg"));

    // a bare name is left to the system's search
    Config.Update([](TStreamProfile& P) { P.FfmpegPath = "  ffmpeg-que-nao-existe "; });
    EXPECT_TRUE(Engine->BuildEncodeParams(A, true));
    // The bare name is returned trimmed, and nothing checks that it exists.
    EXPECT_EQ(Engine->GetFFmpegExe(), "ffmpeg-que-nao-existe");
}

TEST_F(CommandLines, PlayerLineWithFades) {
    struct TCase {
        int FadeSec;
        double Dur;
        std::string Af;  // empty: no -af
        std::string Msg; // the fade message logged (empty: none)
    } Cases[] = {
        {3, 200, "afade=t=in:st=0:d=3,afade=t=out:st=197:d=3", "Fade: 3s in + out (dur=200s)"},
        {3, 7, "afade=t=in:st=0:d=3", "Fade: 3s in (sem fade-out — duração desconhecida)"},
        {3, 0, "afade=t=in:st=0:d=3", "Fade: 3s in (sem fade-out — duração desconhecida)"},
        {12, 200.25, "afade=t=in:st=0:d=8,afade=t=out:st=192.25:d=8", "Fade: 8s in + out (dur=200s)"},
        {2, 117.5 + 2, "afade=t=in:st=0:d=2,afade=t=out:st=117.5:d=2", "Fade: 2s in + out (dur=120s)"},
        {0, 200, "", ""},
    };
    for (const TCase& C : Cases) {
        // The blanks around the path must be trimmed, while the blank inside the track's name
        // stays within the -i argument.
        UsePlayer("  " + Track + " ", false, C.FadeSec);
        Config.Update([](TStreamProfile& P) {
            P.SampleRate = 44100;
            P.Channels = 2;
        });
        Logs.clear();
        // The duration is set before the build and must come back unchanged after it.
        Engine->SetCurrentTrackDur(C.Dur);
        TArgs A;
        ASSERT_TRUE(Engine->BuildEncodeParams(A, true));
        const std::string Line = Join(A);
        const std::string Head =
            "-hide_banner -loglevel info -fflags +genpts -re -i " + Track + " -vn -sn -dn -ac 2 -ar 44100";
        EXPECT_EQ(Line.substr(0, Head.size()), Head);
        EXPECT_EQ(ArgAfter(A, "-i"), Track) << "the path is one argument";
        EXPECT_EQ(ArgAfter(A, "-af"), C.Af) << C.FadeSec << "/" << C.Dur;
        EXPECT_EQ(Has(A, "-af"), !C.Af.empty());
        if (!C.Msg.empty()) {
            EXPECT_TRUE(Logged(C.Msg)) << C.Msg;
        }
        EXPECT_TRUE(Logged("Player: " + Track));
        EXPECT_EQ(Engine->CurrentTrackDur(), C.Dur) << "the duration survives the build";
        // A plain build applies no seek.
        EXPECT_EQ(Engine->LastAppliedSeek(), 0);
    }
}

// With the mixer on, the fade moves from -af into the music chain of -filter_complex. The music is
// mixed at 0.9 with the bus at 1.25, and amix ends with the first input, the music.
TEST_F(CommandLines, PlayerWithEffectsBus) {
    struct TCase {
        int FadeSec;
        double Dur;
        std::string MusicChain;
    } Cases[] = {
        {0, 200, "channel_layouts=stereo,volume=0.9[m]"},
        {2, 200.25, "channel_layouts=stereo,afade=t=in:st=0:d=2,afade=t=out:st=198.25:d=2,volume=0.9[m]"},
        {2, 5, "channel_layouts=stereo,afade=t=in:st=0:d=2,volume=0.9[m]"},
    };
    for (const TCase& C : Cases) {
        UsePlayer(Track, true, C.FadeSec);
        Config.Update([](TStreamProfile& P) {
            P.SampleRate = 44100;
            P.Channels = 1;
        });
        Logs.clear();
        Engine->SetCurrentTrackDur(C.Dur);
        TArgs A;
        // The second argument is false here. Only the line up to -c:a is compared, so its output
        // tail isn't checked.
        ASSERT_TRUE(Engine->BuildEncodeParams(A, false));
        const int32_t Port = Engine->FxPort();
        // The bus port must lie between 18771 and 18810.
        EXPECT_GE(Port, 18771);
        EXPECT_LE(Port, 18810);
        const std::string Fc = "[0:a]aformat=sample_rates=44100:" + C.MusicChain +
                               ";[1:a]aformat=sample_rates=44100:channel_layouts=stereo,volume=1.25[f];"
                               "[m][f]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]";
        // The bus input is always raw s16le stereo at the output rate, read from a local TCP port.
        // The output channels, -ac 1, come from the profile.
        const std::string Expected =
            "-hide_banner -loglevel info -fflags +genpts -re -i " + Track +
            " -vn -sn -dn -probesize 32 -analyzeduration 0 -f s16le -ar 44100 -ac 2 -i tcp://127.0.0.1:" +
            std::to_string(Port) + "?tcp_nodelay=1 -filter_complex " + Fc +
            " -map [aout] -ac 1 -ar 44100 -c:a";
        EXPECT_EQ(Join(A).substr(0, Expected.size()), Expected);
        EXPECT_FALSE(Has(A, "-af"));
        EXPECT_TRUE(Logged("Mixer: musica + FX bus (cliente→:" + std::to_string(Port) + ")"));
        EXPECT_FALSE(Logged("Fade: 2s in + out (dur=200s)")) << "no fade messages with the bus";
    }
    // MixerWanted follows the mixer switch, but the test tone turns it off.
    EXPECT_TRUE(Engine->MixerWanted());
    Config.Update([](TStreamProfile& P) { P.TestTone = true; });
    EXPECT_FALSE(Engine->MixerWanted());
}

TEST_F(CommandLines, PlayerWithoutAFileFails) {
    // Both an empty name and a file that doesn't exist fail with the same message.
    for (const std::string& File : {std::string(), Dir.File("sumiu.mp3")}) {
        UsePlayer(File, false, 2);
        Engine->SetCurrentTrackDur(100);
        TArgs A;
        EXPECT_FALSE(Engine->BuildEncodeParams(A, true));
        EXPECT_EQ(Engine->LastError(),
                  "Player sem faixa valida. Monte a playlist na aba Automacao e pressione Play.");
        EXPECT_EQ(Engine->CurrentTrackDur(), 0) << "a build that fails early leaves the duration at 0";
    }
    // no handler at all means no file
    Engine->OnGetPlayerFile = nullptr;
    TArgs A;
    EXPECT_FALSE(Engine->BuildEncodeParams(A, true));
}

TEST_F(CommandLines, CrossfadeLine) {
    UsePlayer(Other, false, 3);
    Config.Update([](TStreamProfile& P) {
        P.SampleRate = 48000;
        P.Channels = 2;
        P.Codec = acMP3;
        P.Bitrate = 128;
    });
    // The blanks around the outgoing path must be trimmed in the -i argument.
    Engine->PrepareCrossfade("  " + Track + " ", 117.5);
    TArgs A;
    // The outgoing track, prepared with its position, is seeked by -ss. The incoming track comes
    // from OnGetPlayerFile. Both are formatted to stereo at 48000 and joined by acrossfade with
    // triangular curves over the fade of 3.
    ASSERT_TRUE(Engine->BuildCrossfadeParams(A, true));
    // clang-format off
    const TArgs Expected = Concat({"-hide_banner", "-loglevel", "info", "-ss", "117.5", "-i", Track, "-i", Other,
                                   "-filter_complex",
                                   "[0:a]aformat=sample_rates=48000:channel_layouts=stereo[a0];"
                                   "[1:a]aformat=sample_rates=48000:channel_layouts=stereo[a1];"
                                   "[a0][a1]acrossfade=d=3:c1=tri:c2=tri[aout]",
                                   "-map", "[aout]", "-ac", "2", "-ar", "48000"},
                                  Mp3PipeTail);
    // clang-format on
    EXPECT_EQ(A, Expected);
    // The log names the tracks without their folders.
    EXPECT_TRUE(Logged("Crossfade 3s: faixa um.mp3 @117.5s → faixa dois.mp3"));
}

TEST_F(CommandLines, CrossfadeNormalisationAndRefusals) {
    struct TCase {
        int FadeSec, SampleRate, Channels;
        std::string D, SR, Ch;
    } Cases[] = {
        {12, 0, 0, "d=8", "44100", "0"},
        {0, 7000, 1, "d=2", "44100", "1"},
        {5, 32000, 2, "d=5", "32000", "2"},
    };
    for (const TCase& C : Cases) {
        UsePlayer(Other, false, C.FadeSec);
        Config.Update([&](TStreamProfile& P) {
            P.SampleRate = C.SampleRate;
            P.Channels = C.Channels;
        });
        Engine->PrepareCrossfade(Track, 12.345);
        TArgs A;
        ASSERT_TRUE(Engine->BuildCrossfadeParams(A, true));
        EXPECT_EQ(ArgAfter(A, "-ss"), "12.35");
        EXPECT_TRUE(Contains(ArgAfter(A, "-filter_complex"), C.D.c_str())) << C.D;
        EXPECT_EQ(ArgAfter(A, "-ar"), C.SR);
        EXPECT_EQ(ArgAfter(A, "-ac"), C.Ch);
    }

    // the same track from its beginning gets no crossfade; from further in it does
    UsePlayer(Track, false, 2);
    // A known error text, so the refusals below can show that they leave LastError unchanged.
    Engine->SetLastError("antes");
    // A position of 0.2 in the same track counts as its beginning and is refused; a position of 30
    // is accepted.
    Engine->PrepareCrossfade(Track, 0.2);
    TArgs A;
    EXPECT_FALSE(Engine->BuildCrossfadeParams(A, true));
    EXPECT_EQ(Engine->LastError(), "antes");
    Engine->PrepareCrossfade(Track, 30);
    EXPECT_TRUE(Engine->BuildCrossfadeParams(A, true));

    // a missing outgoing track: refused without a message
    Engine->PrepareCrossfade(Dir.File("sumiu.mp3"), 30);
    EXPECT_FALSE(Engine->BuildCrossfadeParams(A, true));
    EXPECT_EQ(Engine->LastError(), "antes");
    Engine->PrepareCrossfade("", 30);
    EXPECT_FALSE(Engine->BuildCrossfadeParams(A, true));

    // a missing incoming track: refused with a message
    Engine->PrepareCrossfade(Track, 30);
    Engine->OnGetPlayerFile = [this](TStreamEngine*) { return Dir.File("sumiu.mp3"); };
    EXPECT_FALSE(Engine->BuildCrossfadeParams(A, true));
    EXPECT_EQ(Engine->LastError(), "Proxima faixa invalida para crossfade.");

    // a negative position counts as 0
    UsePlayer(Track, false, 2);
    // -4 counts as 0, the beginning of the same track, so it is refused like 0.2.
    Engine->PrepareCrossfade(Track, -4);
    EXPECT_FALSE(Engine->BuildCrossfadeParams(A, true));
}

TEST(FilterNumbers, TwoDecimalsRoundedWithAPointWhateverTheLocale) {
    // At most two decimals, rounded, with trailing zeros dropped and a point as separator. 12.345
    // gives 12.35, 99.995 gives 100, and -0.001 gives 0, not -0.
    const std::pair<double, const char*> Cases[] = {
        {117.5, "117.5"}, {12, "12"},      {3.14159, "3.14"}, {12.345, "12.35"}, {12.3, "12.3"},
        {0, "0"},         {0.004, "0"},    {0.005, "0.01"},   {9.999, "10"},     {198.25, "198.25"},
        {1e6, "1000000"}, {99.995, "100"}, {-2.5, "-2.5"},    {-0.001, "0"},
    };
    // A locale whose decimal separator is a comma, built for this test.
    TTempDir Loc;
    std::string Out;
    // localedef builds pt_BR in UTF-8 into the temp folder. LOCPATH then makes setlocale look for
    // locales there.
    ASSERT_EQ(RunToEnd("localedef", {"-i", "pt_BR", "-f", "UTF-8", Loc.Path() + "pt_BR.UTF-8"}, &Out), 0)
        << "localedef (package locales) is needed: " << Out;
    setenv("LOCPATH", Loc.Path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "pt_BR.UTF-8"), nullptr);
    // The probe confirms that the comma is in effect before the checks rely on it.
    char Probe[16];
    std::snprintf(Probe, sizeof Probe, "%.1f", 1.5);
    ASSERT_STREQ(Probe, "1,5") << "the comma locale is active";
    for (const auto& [Value, Text] : Cases)
        EXPECT_EQ(FilterNumber(Value), Text) << Value;
    // the byte counter follows the locale, as the status texts do
    EXPECT_EQ(FormatBytesText(1024), "1,0 KB");
    // The C locale is restored and LOCPATH unset, so later tests are unaffected. The cases then
    // run again under C.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    for (const auto& [Value, Text] : Cases)
        EXPECT_EQ(FilterNumber(Value), Text) << Value;
}

TEST(IcecastUrl, CredentialsEncodedMountNormalised) {
    TTempDir Dir;
    SetDataFolder(Dir.Path());
    TStreamConfig Config;
    TStreamEngine Engine(Config);
    struct TCase {
        std::string User, Pass, Host, Mount, Url;
    } Cases[] = {
        {"source", "pw", " radio.local ", "live", "icecast://source:pw@radio.local:8000/live"},
        {"source", "pw", "h", "", "icecast://source:pw@h:8000/"},
        {"source", "pw", "h", "  /a b ", "icecast://source:pw@h:8000/a b"},
        {"source", "p@ss word", "h", "/m", "icecast://source:p%40ss%20word@h:8000/m"},
        {"", "s:e/c", "h", "/m", "icecast://:s%3Ae%2Fc@h:8000/m"},
        {" us er", "é", "h", "/m", "icecast://%20us%20er:%C3%A9@h:8000/m"},
    };
    for (const TCase& C : Cases) {
        Config.Update([&](TStreamProfile& P) {
            P.Username = C.User;
            P.Password = C.Pass;
            P.Host = C.Host;
            P.Mount = C.Mount;
            P.Port = 8000;
        });
        EXPECT_EQ(Engine.BuildIcecastUrl(), C.Url);
    }
    EXPECT_EQ(TStreamEngine::UrlEncode(""), "");
    // Letters, digits and -._~ pass unchanged. Every other byte becomes %XX in upper-case hex, the
    // percent sign included.
    EXPECT_EQ(TStreamEngine::UrlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(TStreamEngine::UrlEncode("a b@c/d:e%f+g"), "a%20b%40c%2Fd%3Ae%25f%2Bg");
}

TEST(EffectsBus, PortRangeAndIdentityShortPath) {
    // Bases 0, 80, 1023 and -5 all fall back to the range 18771 to 18810. The base 20000 gives a
    // port from 20000 to 20039.
    for (int32_t Base : {0, 80, 1023, -5}) {
        const int32_t P = MixerPickPort(Base);
        EXPECT_GE(P, 18771);
        EXPECT_LE(P, 18810);
    }
    const int32_t P = MixerPickPort(20000);
    EXPECT_GE(P, 20000);
    EXPECT_LT(P, 20040);
    // The path is returned unchanged, non-ASCII letters included, and an empty path stays empty.
    EXPECT_EQ(ShortPathForFFmpeg("/música/faixa.mp3"), "/música/faixa.mp3");
    EXPECT_EQ(ShortPathForFFmpeg(""), "");
}
