// The host's answers to the engine's two questions about the player: which
// file to encode now, and the move to the next file when one has ended.
#include "host/umain.h"
#include "platform/upaths.h"
#include "player/uplayer.h"
#include "playlist/uplaylist.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {
class PlayerEvents : public ::testing::Test {
  protected:
    PlayerEvents() {
        SetDataFolder(Data.Path());
        Host = std::make_unique<TFormMain>(THostOptions{});
    }
    // Files that exist (Missing: added, then deleted) in playlist order.
    void Add(const std::string& Name, bool Missing = false) {
        WriteFileText(Media.File(Name), "x");
        ASSERT_GE(Host->Playlist()->AddFile(Media.File(Name), false), 0);
        if (Missing) std::remove(Media.File(Name).c_str());
    }
    std::string BootLog() const { return ReadFileText(Data.File("ridizidaze-boot.log")); }
    static size_t Count(const std::string& Text, const std::string& What) {
        size_t N = 0;
        for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1))
            ++N;
        return N;
    }

    TTempDir Data, Media;
    std::unique_ptr<TFormMain> Host;
};
} // namespace

TEST_F(PlayerEvents, TheFileOnAir) {
    ASSERT_TRUE(Host->Created());
    EXPECT_EQ(Host->GetPlayerFile(nullptr), "");
    Add("a.mp3");
    Add("b.mp3");
    EXPECT_EQ(Host->GetPlayerFile(nullptr), Media.File("a.mp3"));
    // A jingle forced on air comes first until it is cleared.
    Host->Player()->SetForceOnAirPath(Media.File("jingle.mp3"));
    EXPECT_EQ(Host->GetPlayerFile(nullptr), Media.File("jingle.mp3"));
    Host->Player()->ClearForceOnAirPath();
    EXPECT_EQ(Host->GetPlayerFile(nullptr), Media.File("a.mp3"));
}

TEST_F(PlayerEvents, AdvanceSkipsMissingFiles) {
    EXPECT_FALSE(Host->PlayerAdvance(nullptr)); // empty playlist
    Add("only.mp3");
    // One existing file: the advance wraps to it.
    EXPECT_TRUE(Host->PlayerAdvance(nullptr));
    EXPECT_EQ(Host->Playlist()->CurrentIndex(), 0);
    Add("gone1.mp3", true);
    Add("next.mp3");
    EXPECT_TRUE(Host->PlayerAdvance(nullptr));
    EXPECT_EQ(Host->GetPlayerFile(nullptr), Media.File("next.mp3"));
    EXPECT_NE(BootLog().find("Player advance: arquivo ausente, pulando: gone1.mp3"), std::string::npos);
    EXPECT_NE(BootLog().find("Player advance -> next.mp3"), std::string::npos);
}

TEST_F(PlayerEvents, ThirtyMissingFilesEndTheSearch) {
    Add("first.mp3");
    for (int I = 0; I < 39; ++I)
        Add("missing" + std::to_string(I) + ".mp3", true);
    EXPECT_FALSE(Host->PlayerAdvance(nullptr));
    EXPECT_EQ(Count(BootLog(), "arquivo ausente, pulando"), 30u);
    EXPECT_EQ(Host->Playlist()->CurrentIndex(), 30); // on the 30th item tried
}
