/*
 * Checks how TAudioDeviceList finds the FFmpeg program and how it reads FFmpeg's device listings.
 * FindFFmpegIn runs over fake folders built for each case, which pin down the search order: the
 * program's folder first, then PATH entries in order, then the fixed system folders. When nothing
 * is found it returns the bare name ffmpeg. The listing parsers are fed recorded output and must
 * append names after what the list already holds. ListDShowAudioDevices is checked both with no
 * FFmpeg named and with a path that does not exist.
 */
#include "platform/udevices.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

// FFmpeg discovery over fake installations: folders a, b, c, d (d holds a
// folder named ffmpeg, not a file), e (a system folder) in a temporary root.
struct TFindCase {
    const char* Name;
    std::vector<std::string> WithFfmpeg; // folders (of a..e) that hold a file named ffmpeg
    std::string ExeDir;                  // relative to the root; "" = none
    std::string Path;                    // "$" is replaced by the root
    std::vector<std::string> Fixed;      // relative to the root
    std::string Expect;                  // relative to the root, or exactly "ffmpeg"
};

// Parameterised over TFindCase; each run builds its own temporary root.
class FindFFmpeg : public ::testing::TestWithParam<TFindCase> {};

TEST_P(FindFFmpeg, Candidates) {
    const TFindCase& c = GetParam();
    TTempDir root;
    for (const char* d : {"a", "b", "c", "d", "e"})
        fs::create_directories(root.File(d));
    // d always holds a folder named ffmpeg, so the cases show that only a regular file counts as
    // found.
    fs::create_directories(root.File("d/ffmpeg"));
    for (const std::string& d : c.WithFfmpeg)
        WriteFileText(root.File(d + "/ffmpeg"), "#!/bin/true\n");

    // Replaces every $ in a PATH string with the root, so "$c:$b" names two folders under it.
    auto expand = [&](std::string S) {
        for (size_t at; (at = S.find('$')) != std::string::npos;)
            S.replace(at, 1, root.Path());
        return S;
    };
    std::vector<std::string> fixed;
    for (const std::string& f : c.Fixed)
        fixed.push_back(root.File(f));
    // An empty ExeDir stays empty rather than becoming the root, which stands for no program
    // folder.
    const std::string exeDir = c.ExeDir.empty() ? "" : root.File(c.ExeDir);

    const std::string got = TAudioDeviceList::FindFFmpegIn(exeDir, expand(c.Path), fixed);
    // An expectation of exactly "ffmpeg" is compared as the bare name; any other expectation is a
    // path under the root.
    EXPECT_EQ(got, c.Expect == "ffmpeg" ? "ffmpeg" : root.File(c.Expect));
}

// Blank and empty PATH entries are skipped, entries may carry blanks around them or a trailing
// slash, and the fixed folders are tried only after PATH. Each instance is named by its Name
// field.
INSTANTIATE_TEST_SUITE_P(
    Devices, FindFFmpeg,
    ::testing::Values(TFindCase{"ProgramFolderBeforePath", {"a", "b"}, "a/", "$b", {}, "a/ffmpeg"},
                      TFindCase{"ProgramFolderWithoutSlash", {"a"}, "a", "", {}, "a/ffmpeg"},
                      TFindCase{"PathInOrder", {"b", "c"}, "a/", "$c:$b", {}, "c/ffmpeg"},
                      TFindCase{"PathEntryWithBlanks", {"b"}, "a/", "$a:  $b/  :$c", {}, "b/ffmpeg"},
                      TFindCase{"PathEntryWithoutTrailingSlash", {"b"}, "", "$a:$b", {}, "b/ffmpeg"},
                      TFindCase{"EmptyPathEntriesSkipped", {"c"}, "", "::$a:::$c:", {}, "c/ffmpeg"},
                      TFindCase{"FolderNamedFfmpegIsNotIt", {"c"}, "d/", "$d:$c", {}, "c/ffmpeg"},
                      TFindCase{"PathBeforeSystemFolders", {"b", "e"}, "a/", "$b", {"e/"}, "b/ffmpeg"},
                      TFindCase{"SystemFoldersLast", {"e"}, "a/", "$b:$c", {"d/", "e/"}, "e/ffmpeg"},
                      TFindCase{"NothingAnywhere", {}, "a/", "$b:$c: :", {"d/", "e/"}, "ffmpeg"},
                      TFindCase{"NothingAndNoPath", {}, "", "", {}, "ffmpeg"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Devices, EmptyPathEntryIsNotTheCurrentFolder) {
    TTempDir dir;
    WriteFileText(dir.File("ffmpeg"), "x");
    const std::string old = fs::current_path();
    // The working folder holds an ffmpeg file, yet empty PATH entries do not lead to it. The old
    // folder is restored before the check.
    fs::current_path(dir.Path());
    const std::string got = TAudioDeviceList::FindFFmpegIn("", "::", {});
    fs::current_path(old);
    EXPECT_EQ(got, "ffmpeg");
}

TEST(Devices, FindFFmpegOnThisMachine) {
    // Installed by the Debian package, so found on PATH or in /usr/bin.
    const std::string got = TAudioDeviceList::FindFFmpeg();
    // This test needs FFmpeg installed where it runs, and the result must be an absolute path to a
    // regular file.
    EXPECT_TRUE(got.starts_with("/") && got.ends_with("/ffmpeg") && fs::is_regular_file(got)) << got;
}

namespace {
// A parser adds to the list: what it finds follows what was there.
using TParse = void (*)(const std::string&, std::vector<std::string>&);
std::vector<std::string> ParsedAfter(TParse Parse, const std::string& Output) {
    // The list starts with KEEP, so comparing against Kept shows that the parsers append to the
    // list instead of replacing it.
    std::vector<std::string> List{"KEEP"};
    Parse(Output, List);
    return List;
}
std::vector<std::string> Kept(const std::vector<std::string>& Found) {
    std::vector<std::string> List{"KEEP"};
    List.insert(List.end(), Found.begin(), Found.end());
    return List;
}
} // namespace

// Source lines start with "* " for the default device or with two spaces, and the name runs up to
// the blank before the bracketed description. A repeated name is kept once, in its first spelling,
// ignoring case. CR before LF is tolerated, and a final line without a line feed is ignored. Lines
// with no blank after *, an empty name, no description or deeper indentation are rejected.
TEST(Devices, ParseSourceList) {
    struct TCase {
        const char* Name;
        std::string Output;
        std::vector<std::string> Expect;
    } cases[] = {
        {"DefaultAndOthers",
         "Auto-detected sources for pulse:\n"
         "* alsa_input.usb-mic [Microfone USB (Realtek(R) Audio)] (audio)\n"
         "  studio.monitor [Monitor of Null Output] (none)\n",
         {"alsa_input.usb-mic", "studio.monitor"}},
        {"CrLfLines", "Auto-detected sources for pulse:\r\n* a [A] (none)\r\n  b [B] (none)\r\n", {"a", "b"}},
        {"SameNameOnceIgnoringCase",
         "* mic [One] (none)\n  MIC [Two] (none)\n  mic [Three] (none)\n",
         {"mic"}},
        {"LastLineWithoutBreakIgnored", "* a [A] (none)\n  b [B] (none)", {"a"}},
        {"NoSources",
         "Auto-detected sources for pulse:\nCannot list sources: Generic error in an external library\n",
         {}},
        {"NotSourceLines", "*a [A]\n   [Nameless]\n  name without description\n   indented [X]\n", {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ParsedAfter(TAudioDeviceList::ParseSourceList, c.Output), Kept(c.Expect)) << c.Name;
}

// FFmpeg's DirectShow listing (Windows), in the form of FFmpeg 4 (a heading
// per kind of device) and of later versions (a marker on each device line).
TEST(Devices, ParseDShowList) {
    // In the older form, only quoted names after the audio heading count; the video devices before
    // it and the Alternative name lines are skipped.
    const std::string Ffmpeg4 =
        "[dshow @ 000001] DirectShow video devices (some may be both video and audio devices)\r\n"
        "[dshow @ 000001]  \"Integrated Camera\"\r\n"
        "[dshow @ 000001]     Alternative name \"@device_pnp_\\\\?\\usb\"\r\n"
        "[dshow @ 000001] DirectShow audio devices\r\n"
        "[dshow @ 000001]  \"Microfone (Realtek(R) Audio)\"\r\n"
        "[dshow @ 000001]     Alternative name \"@device_cm_{33D9}\\wave_{1}\"\r\n"
        "[dshow @ 000001]  \"Mesa de Som USB\"\r\n"
        "[dshow @ 000001]     Alternative name \"@device_cm_{33D9}\\wave_{2}\"\r\n"
        "dummy: Immediate exit requested\r\n";
    const std::string Marked = "[dshow @ 01] \"Integrated Camera\" (video)\n"
                               "[dshow @ 01]   Alternative name \"@device_pnp_x\"\n"
                               "[dshow @ 01] \"Line 1 (Virtual Audio Cable)\" (audio)\n"
                               "[dshow @ 01]   Alternative name \"@device_cm_y\"\n"
                               "[dshow @ 01] \"LINE 1 (virtual audio cable)\" (AUDIO)\n"
                               "[dshow @ 01] \"Cut off\" (audio)";
    struct TCase {
        const char* Name;
        std::string Output;
        std::vector<std::string> Expect;
    } cases[] = {
        {"Ffmpeg4Headings", Ffmpeg4, {"Microfone (Realtek(R) Audio)", "Mesa de Som USB"}},
        {"MarkedLinesOnceIgnoringCase", Marked, {"Line 1 (Virtual Audio Cable)"}},
        {"NoAudioDevices",
         "[dshow @ 1] DirectShow video devices\n[dshow @ 1] Could not enumerate video devices\n"
         "[dshow @ 1] DirectShow audio devices\n[dshow @ 1] Could not enumerate audio only devices (or none "
         "found).\n",
         {}},
        {"EmptyName", "[dshow @ 1] DirectShow audio devices\n[dshow @ 1]  \"\"\n", {}},
    };
    // An empty quoted name is not listed.
    for (const TCase& c : cases)
        EXPECT_EQ(ParsedAfter(TAudioDeviceList::ParseDShowList, c.Output), Kept(c.Expect)) << c.Name;
}

// Unlike the parsers, this call replaces the list. With no FFmpeg named it clears the list, and
// with a path that does not exist it leaves a single error entry naming that path.
TEST(Devices, ListWithoutOrWithBrokenFfmpeg) {
    std::vector<std::string> list{"old"};
    TAudioDeviceList::ListDShowAudioDevices("", list);
    EXPECT_TRUE(list.empty()) << "no FFmpeg named: empty list, no message";

    TAudioDeviceList::ListDShowAudioDevices("/no/such/ffmpeg", list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], "(erro ao listar dispositivos: executável não encontrado: /no/such/ffmpeg)");
}
