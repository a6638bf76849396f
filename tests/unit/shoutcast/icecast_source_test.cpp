// The Icecast source request the engine sends itself, and the frames the pump
// cuts the encoder's output into.
#include "engine/uframes.h"
#include "engine/uicecast.h"

#include <gtest/gtest.h>

namespace {

TStreamProfile IcecastProfile(TServerType Type) {
    TStreamProfile P;
    P.ServerType = Type;
    P.Host = "radio.example";
    P.Port = 8000;
    P.Mount = "ao vivo.mp3";
    P.Username = "source";
    P.Password = "s3nha:x";
    P.StationName = "Radio\r\nX-Injected: 1";
    P.Description = "";
    P.Genre = "MPB";
    P.Website = "";
    P.IsPublic = false;
    P.Codec = acMP3;
    P.Bitrate = 128;
    P.SampleRate = 44100;
    P.Channels = 2;
    return P;
}

} // namespace

TEST(IcecastSource, RequestCarriesTheStationAndTheCredentialsInTheirHeaders) {
    struct TCase {
        TServerType Type;
        TAudioCodec Codec;
        std::string Line, ContentType;
    } Cases[] = {
        {stIcecast2, acMP3, "PUT /ao%20vivo.mp3 HTTP/1.1\r\n", "Content-Type: audio/mpeg\r\n"},
        {stIcecast1, acAAC, "SOURCE /ao%20vivo.mp3 HTTP/1.0\r\n", "Content-Type: audio/aac\r\n"},
    };
    for (const TCase& C : Cases) {
        TStreamProfile P = IcecastProfile(C.Type);
        P.Codec = C.Codec;
        const std::string R = IcecastSourceRequest(P);
        EXPECT_EQ(R.rfind(C.Line, 0), 0u) << R;
        EXPECT_NE(R.find("Host: radio.example:8000\r\n"), std::string::npos) << R;
        // base64("source:s3nha:x")
        EXPECT_NE(R.find("Authorization: Basic c291cmNlOnMzbmhhOng=\r\n"), std::string::npos) << R;
        EXPECT_NE(R.find(C.ContentType), std::string::npos) << R;
        EXPECT_NE(R.find("Ice-Name: RadioX-Injected: 1\r\n"), std::string::npos) << "line breaks are dropped";
        EXPECT_EQ(R.find("\r\nX-Injected"), std::string::npos) << R;
        EXPECT_NE(R.find("Ice-Genre: MPB\r\nIce-Public: 0\r\n"), std::string::npos) << R;
        EXPECT_EQ(R.find("Ice-URL"), std::string::npos) << "empty values are left out";
        EXPECT_EQ(R.find("s3nha"), std::string::npos) << "the password only as base64";
        EXPECT_EQ(R.substr(R.size() - 4), "\r\n\r\n");
    }
    TStreamProfile P = IcecastProfile(stIcecast2);
    P.Mount = "";
    EXPECT_EQ(IcecastMountPath(P), "/");
    P.Mount = " live ";
    EXPECT_EQ(IcecastMountPath(P), "/live");
}

TEST(AudioFrames, MpegAndAdtsFramesCarryTheirDuration) {
    struct TCase {
        std::string Name;
        unsigned char H[7];
        size_t Size;
        int64_t DurUs;
    } Cases[] = {
        {"MPEG-1 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00, 0, 0, 0}, 417, 26122},
        {"MPEG-1 128k 44.1k padded", {0xFF, 0xFB, 0x92, 0x00, 0, 0, 0}, 418, 26122},
        {"MPEG-2 64k 22.05k", {0xFF, 0xF3, 0x80, 0x00, 0, 0, 0}, 208, 26122},
        {"ADTS 44.1k 371 bytes", {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 371, 23219},
    };
    for (const TCase& C : Cases) {
        size_t Size = 0;
        int64_t Dur = 0;
        ASSERT_TRUE(TAudioFrameSplitter::ParseHeader(C.H, Size, Dur)) << C.Name;
        EXPECT_EQ(Size, C.Size) << C.Name;
        EXPECT_EQ(Dur, C.DurUs) << C.Name;
    }
    const unsigned char Text[7] = {'I', 'D', '3', 4, 0, 0, 0};
    size_t Size = 0;
    int64_t Dur = 0;
    EXPECT_FALSE(TAudioFrameSplitter::ParseHeader(Text, Size, Dur));
}

TEST(AudioFrames, SplitterHandsOutWholeFramesAndPassesEverythingElseOn) {
    std::string Frame(417, '\0');
    Frame[0] = '\xFF';
    Frame[1] = '\xFB';
    Frame[2] = '\x90';
    const std::string Junk = "junk!";
    const std::string All = Junk + Frame + Frame;
    TAudioFrameSplitter S;
    S.Append(All.data(), 300); // a partial frame stays until it is complete
    TAudioFrame F;
    ASSERT_TRUE(S.Next(F));
    EXPECT_EQ(F.Size, Junk.size());
    EXPECT_EQ(F.DurUs, 0);
    EXPECT_FALSE(S.Next(F));
    S.Append(All.data() + 300, All.size() - 300 - 10);
    ASSERT_TRUE(S.Next(F));
    EXPECT_EQ(F.Size, 417u);
    EXPECT_EQ(F.DurUs, 26122);
    EXPECT_FALSE(S.Next(F)) << "the second frame is not complete";
    ASSERT_TRUE(S.Next(F, true)) << "at the end it goes out as it is";
    EXPECT_EQ(F.Size, 407u);
    S.Consume();
    EXPECT_EQ(S.Pending(), 0u);
}
