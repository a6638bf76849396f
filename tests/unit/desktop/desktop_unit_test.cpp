// The desktop's pieces that need no display: the documents of the native
// dialogs (answered by a picker of the test), their routes through the UI
// thread, and the start-up entry of the desktop session.
#include "platform/uautostart.h"
#include "playlist/ufilesystem_pick.h"
#include "profile/uconfig.h"
#include "server/uwebserver.h"
#include "support/http.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "support/uiloop.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {
// Answers every dialog as the test says, and remembers what was asked.
class TFakePicker : public TFilePicker {
  public:
    // The value Pick returns: true is an accepted dialog and false a cancelled one.
    bool Answer = true;
    // Copied into Paths on every call that doesn't throw, even when Answer is false. The cancelled
    // case passes a path here to show that the documents ignore it.
    std::vector<std::string> Chosen;
    // When set, Pick throws only after it has recorded the request and the thread, so Asked and
    // RanOn still show the call.
    bool Throw = false;
    std::vector<TFileDialogRequest> Asked;
    // The thread of the last call. The route tests compare it with the thread of the UI loop.
    std::thread::id RanOn;

    bool Pick(const TFileDialogRequest& R, std::vector<std::string>& Paths) override {
        Asked.push_back(R);
        RanOn = std::this_thread::get_id();
        if (Throw) throw std::runtime_error("dialogo quebrou");
        Paths = Chosen;
        return Answer;
    }
};
} // namespace

// ---- Dialog documents -----------------------------------------------------------------

TEST(PickDocuments, FilesAndFolderAnswers) {
    // FsPickFolder is expected to give the first chosen path exactly as it is. So a leading empty
    // name gives an empty folder, even though the files document skips that name.
    struct TCase {
        const char* Name;
        bool Answer;
        std::vector<std::string> Chosen;
        std::string Files;  // FsPickFilesJson
        std::string Folder; // FsPickFolder
    } Cases[] = {
        {"cancelled", false, {"/ignored.mp3"}, R"({"ok":false,"cancelled":true,"paths":[]})", ""},
        {"one file", true, {"/m/a.mp3"}, R"({"ok":true,"cancelled":false,"paths":["/m/a.mp3"]})", "/m/a.mp3"},
        {"in the dialog's order",
         true,
         {"/m/z.flac", "/m/a.MP3"},
         R"({"ok":true,"cancelled":false,"paths":["/m/z.flac","/m/a.MP3"]})",
         "/m/z.flac"},
        {"escaped",
         true,
         {"/m/a \"b\"\\c\r\nd.mp3"},
         R"({"ok":true,"cancelled":false,"paths":["/m/a \"b\"\\c\r\nd.mp3"]})",
         "/m/a \"b\"\\c\r\nd.mp3"},
        {"empty names skipped",
         true,
         {"", "/m/x.ogg"},
         R"({"ok":true,"cancelled":false,"paths":["/m/x.ogg"]})",
         ""},
        {"accepted with nothing", true, {}, R"({"ok":true,"cancelled":false,"paths":[]})", ""},
    };
    for (const auto& C : Cases) {
        // A fresh picker for each case, so no answer and no recorded request carries over from the
        // case before.
        TFakePicker P;
        P.Answer = C.Answer;
        P.Chosen = C.Chosen;
        const std::string Doc = FsPickFilesJson(P);
        EXPECT_EQ(Doc, C.Files) << C.Name;
        // Besides the exact text, the document must parse as JSON. The escaped case, with quotes,
        // a backslash and CR LF in the name, depends on this.
        EXPECT_TRUE(nlohmann::json::accept(Doc)) << C.Name;
        EXPECT_EQ(FsPickFolder(P), C.Folder) << C.Name;
    }
}

TEST(PickDocuments, ANameThatIsNotUtf8KeepsTheDocumentValid) {
    TFakePicker P;
    P.Chosen = {"/m/caf\xe9.mp3"}; // Latin-1, as an old disk may hold it
    const std::string Doc = FsPickFilesJson(P);
    EXPECT_TRUE(nlohmann::json::accept(Doc)) << Doc;
    // The byte that isn't UTF-8 must neither drop the path nor break the document, so exactly one
    // path remains.
    EXPECT_EQ(nlohmann::json::parse(Doc)["paths"].size(), 1u);
}

TEST(PickDocuments, TheDialogsAskWhatTheStationNeeds) {
    TFakePicker P;
    // Both dialogs are cancelled, because only the requests they were given are checked.
    P.Answer = false;
    FsPickFilesJson(P);
    FsPickFolder(P);
    // The requests are recorded in call order: the files dialog first, the folder dialog second.
    ASSERT_EQ(P.Asked.size(), 2u);
    const TFileDialogRequest& Files = P.Asked[0];
    EXPECT_EQ(Files.Title, "Ruvia Davov — adicionar musicas");
    EXPECT_TRUE(Files.Multiple);
    EXPECT_FALSE(Files.Folder);
    ASSERT_EQ(Files.Filters.size(), 2u);
    EXPECT_EQ(Files.Filters[0].first, "Audio");
    // The dialog offers neither .mp2 nor .aif/.aiff, though the browser lists them.
    EXPECT_EQ(Files.Filters[0].second, (std::vector<std::string>{"*.mp3", "*.m4a", "*.aac", "*.wav", "*.flac",
                                                                 "*.ogg", "*.wma", "*.opus"}));
    EXPECT_EQ(Files.Filters[1].first, "Todos");
    const TFileDialogRequest& Folder = P.Asked[1];
    EXPECT_EQ(Folder.Title, "Ruvia Davov — escolher pasta de musicas");
    EXPECT_TRUE(Folder.Folder);
    EXPECT_FALSE(Folder.Multiple);
}

// ---- Routes of the dialogs ---------------------------------------------------------------

class PickRoutes : public ::testing::Test {
  protected:
    // The server is built before each test but not started. This lets a test install the dialog
    // handlers with WithDialogs before it calls Start.
    void SetUp() override {
        Srv = std::make_unique<TRuviaHttpServer>(&Config, nullptr, nullptr, nullptr, nullptr, 0);
        Srv->SetFolders(Dir.Path(), Dir.Path());
    }
    void Start() {
        Srv->Start();
        // Waits up to 5000 for Listening. If the wait fails, the assertion shows the server's
        // StartError.
        ASSERT_TRUE(WaitUntil([&] { return Srv->Listening(); }, 5000)) << Srv->StartError();
        Port = Srv->Port(); // the free port the server took
    }
    // What the host installs when it has a window.
    void WithDialogs() {
        // Both handlers capture this and call into Picker. The fixture therefore has to outlive
        // the server's use of them.
        Srv->SetOnPickFiles([this] { return FsPickFilesJson(Picker); });
        Srv->SetOnPickFolder([this] { return FsPickFolder(Picker); });
    }
    // A POST with an empty body and no headers, with 10000 as the time limit for the reply.
    THttpReply Post(const std::string& Path) { return HttpRequest(Port, "POST", Path, "", {}, 10000); }

    TTempDir Dir;
    TStreamConfig Config;
    TFakePicker Picker;
    int Port = 0;
    // Declared last, so Srv is destroyed before Picker, Config and Dir, which the server and its
    // handlers refer to.
    std::unique_ptr<TRuviaHttpServer> Srv;
};

TEST_F(PickRoutes, TheDialogRunsOnTheUiThreadAndItsAnswerComesBack) {
    WithDialogs();
    Start();
    // The UI loop starts after the server and lives until the end of the test. The route is
    // expected to run the dialog on this loop's thread, and RanOn checks that.
    TUiLoop Ui;
    struct TCase {
        const char* Name;
        bool Answer, Throw;
        std::vector<std::string> Chosen;
        std::string Files, Folder;
    } Cases[] = {
        {"chosen",
         true,
         false,
         {"/musica/a.mp3", "/musica/b.ogg"},
         R"({"ok":true,"cancelled":false,"paths":["/musica/a.mp3","/musica/b.ogg"]})",
         R"({"ok":true,"path":"/musica/a.mp3"})"},
        {"cancelled",
         false,
         false,
         {},
         R"({"ok":false,"cancelled":true,"paths":[]})",
         R"({"ok":false,"cancelled":true})"},
        {"error",
         true,
         true,
         {},
         R"({"ok":false,"error":"dialogo quebrou"})",
         R"({"ok":false,"error":"dialogo quebrou"})"},
    };
    for (const auto& C : Cases) {
        Picker.Answer = C.Answer;
        Picker.Throw = C.Throw;
        Picker.Chosen = C.Chosen;
        // Cleared so that a call which never reaches the picker can't pass by showing the thread
        // id left from the previous case.
        Picker.RanOn = {};
        THttpReply F = Post("/api/fs/pick-files");
        EXPECT_EQ(F.Status, 200) << C.Name;
        EXPECT_EQ(F.Header("content-type"), "application/json; charset=utf-8") << C.Name;
        EXPECT_EQ(F.Body, C.Files) << C.Name;
        EXPECT_EQ(Picker.RanOn, Ui.Id()) << C.Name;
        // The folder route answers in its own shape: a single path instead of paths, and no path
        // at all on cancel or on error.
        THttpReply D = Post("/api/fs/pick-folder");
        EXPECT_EQ(D.Header("content-type"), "application/json; charset=utf-8") << C.Name;
        EXPECT_EQ(D.Body, C.Folder) << C.Name;
    }
    // A folder name that needs escaping stays valid JSON.
    Picker.Throw = false;
    Picker.Answer = true;
    // Quotes and a backslash in the folder name must come back escaped. Parsing the body must
    // return exactly the chosen name.
    Picker.Chosen = {"/m/\"aspas\" e \\barra"};
    THttpReply D = Post("/api/fs/pick-folder");
    ASSERT_TRUE(nlohmann::json::accept(D.Body)) << D.Body;
    EXPECT_EQ(nlohmann::json::parse(D.Body)["path"], Picker.Chosen[0]);
    // Only POST opens a dialog.
    Picker.Asked.clear();
    // A GET on the dialog route must answer 404 and must never reach the picker.
    EXPECT_EQ(HttpGet(Port, "/api/fs/pick-files").Status, 404);
    EXPECT_TRUE(Picker.Asked.empty());
}

// WithDialogs isn't called, so no handlers are installed. Both routes then answer as cancelled,
// even though a UI loop is running.
TEST_F(PickRoutes, WithoutAWindowTheRoutesAnswerCancelled) {
    Start();
    TUiLoop Ui;
    EXPECT_EQ(Post("/api/fs/pick-files").Body, R"({"ok":false,"cancelled":true,"paths":[]})");
    EXPECT_EQ(Post("/api/fs/pick-folder").Body, R"({"ok":false,"cancelled":true})");
}

// With no UI loop the dialog can never run, so the POST blocks. Stopping the server must end the
// request with the pick.noDialog error and must not reach the picker.
TEST_F(PickRoutes, AStoppingServerReleasesTheWaitingRequest) {
    WithDialogs();
    Start();
    // No UI thread runs: the request waits until the server stops.
    THttpReply R;
    std::thread Call([&] { R = Post("/api/fs/pick-files"); });
    // The pause gives the request time to reach the server and start waiting before Stop is
    // called.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Srv->Stop();
    Call.join();
    EXPECT_EQ(R.Body, R"({"ok":false,"error":"sem dialogo","errorCode":"pick.noDialog"})");
    EXPECT_TRUE(Picker.Asked.empty());
}

// ---- Start with the desktop session ------------------------------------------------------

TEST(AutostartEntry, ExecLineQuotesThePathAndKeepsOptionsPlain) {
    // The program path is always quoted. Arguments beginning with -- stay bare. Every other
    // argument is quoted, even a plain number such as 19000.
    struct TCase {
        std::vector<std::string> Args;
        std::string Exec;
    } Cases[] = {
        {{"/opt/radio/ridizidaze"}, R"("/opt/radio/ridizidaze")"},
        {{"/opt/radio/ridizidaze", "--minimized"}, R"("/opt/radio/ridizidaze" --minimized)"},
        {{"/opt/my radio/ridizidaze", "--data-dir", "/srv/a b", "--port", "19000", "--minimized"},
         R"("/opt/my radio/ridizidaze" --data-dir "/srv/a b" --port "19000" --minimized)"},
        // Reserved characters inside quotes, then the string escaping of \ and %.
        {{"/x/$HOME`a`\"q\"\\b%u/ridizidaze"}, R"("/x/\\$HOME\\`a\\`\\"q\\"\\\\b%%u/ridizidaze")"},
    };
    for (const auto& C : Cases) {
        std::string Exec;
        ASSERT_TRUE(AutostartExecLine(C.Args, Exec)) << C.Exec;
        EXPECT_EQ(Exec, C.Exec);
    }
    std::string Exec;
    // The Exec line can't carry a line break, so building it must fail.
    EXPECT_FALSE(AutostartExecLine({"/x/line\nbreak"}, Exec));
}

TEST(AutostartEntry, WrittenReadBackAndRemovedUnderTheConfigFolder) {
    TTempDir Home;
    // XDG_CONFIG_HOME points into the temp folder for the scope of the test, so the entry path is
    // under that folder.
    TScopedEnv Xdg("XDG_CONFIG_HOME", Home.Path() + "cfg");
    const std::string Path = Home.Path() + "cfg/autostart/ridizidaze.desktop";
    EXPECT_EQ(AutostartEntryPath(), Path);

    std::string Exec, Err;
    // Before anything is written, reading fails, and removing returns false with no error text. A
    // missing entry is not an error.
    EXPECT_FALSE(ReadAutostartExec(Exec));
    EXPECT_FALSE(RemoveAutostartEntry(Err));
    EXPECT_EQ(Err, "");

    ASSERT_TRUE(WriteAutostartEntry(R"("/opt/r/ridizidaze" --minimized)", Err)) << Err;
    const std::string Text = ReadFileText(Path);
    // The written file must hold the desktop entry header and the Exec line as it was given.
    EXPECT_NE(Text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\nExec=\"/opt/r/ridizidaze\" --minimized\n"), std::string::npos) << Text;
    ASSERT_TRUE(ReadAutostartExec(Exec));
    EXPECT_EQ(Exec, R"("/opt/r/ridizidaze" --minimized)");

    // Rewritten in place, nothing left beside it.
    ASSERT_TRUE(WriteAutostartEntry(R"("/opt/r/ridizidaze")", Err));
    ASSERT_TRUE(ReadAutostartExec(Exec));
    EXPECT_EQ(Exec, R"("/opt/r/ridizidaze")");
    // After the rewrite only the entry is left in the folder: no temporary or backup file remains
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Home.Path() + "cfg/autostart"), fs::directory_iterator()),
              1);

    EXPECT_TRUE(RemoveAutostartEntry(Err));
    EXPECT_FALSE(fs::exists(Path));
    // A second remove finds nothing, and again returns false without an error text.
    EXPECT_FALSE(RemoveAutostartEntry(Err));
    EXPECT_EQ(Err, "");
}
