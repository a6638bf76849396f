// The playlist, library, file-system and player routes of a server that has
// no playlist, no library and no player: their fixed answers and Content-Types.
#include "server_fixture.h"

#include <nlohmann/json.hpp>

TEST_F(ServerTest, PlaylistLibraryAndPlayerRoutesWithoutTheirObjects) {
    StartServer();
    const std::string Utf8 = "application/json; charset=utf-8", Plain = "application/json";
    // Type is compared with the content-type header exactly, and some routes send
    // "application/json" without the charset, so the two constants are kept apart.
    struct {
        const char* Method;
        const char* Path;
        const char* Body;
        std::string Type;
        const char* Answer;
    } Cases[] = {
        {"GET", "/api/playlist", "", Utf8, "{\"index\":-1,\"count\":0,\"items\":[]}"},
        {"POST", "/api/playlist/add", "{\"path\":\"/tmp\"}", Utf8,
         "{\"ok\":false,\"error\":\"playlist offline\",\"errorCode\":\"playlist.offline\"}"},
        {"POST", "/api/playlist/add-many", "{\"paths\":[\"/tmp\"]}", Utf8,
         "{\"ok\":false,\"error\":\"playlist offline\",\"errorCode\":\"playlist.offline\"}"},
        {"GET", "/api/library", "", Utf8,
         "{\"folders\":[],\"playlists\":[],\"lastPath\":\"\",\"activePlaylist\":\"Padrao\"}"},
        {"POST", "/api/library/folder", "{\"path\":\"/tmp\"}", Utf8,
         "{\"ok\":false,\"error\":\"pasta invalida\",\"errorCode\":\"folder.invalid\"}"},
        {"POST", "/api/library/folder/remove", "{\"path\":\"/tmp\"}", Utf8, "{\"ok\":true}"},
        {"POST", "/api/library/last-path", "{\"path\":\"/tmp\"}", Plain, "{\"ok\":true}"},
        {"GET", "/api/playlists", "", Utf8, "{\"active\":\"Padrao\",\"items\":[]}"},
        {"POST", "/api/playlists/save", "{}", Utf8,
         "{\"ok\":false,\"error\":\"nao foi possivel salvar\",\"errorCode\":\"playlists.saveFailed\"}"},
        {"POST", "/api/playlists/load", "{}", Utf8,
         "{\"ok\":false,\"error\":\"playlist nao encontrada\",\"errorCode\":\"playlists.notFound\"}"},
        {"POST", "/api/playlists/delete", "{\"name\":\"x\"}", Utf8,
         "{\"ok\":false,\"error\":\"nao foi possivel excluir\",\"errorCode\":\"playlists.deleteFailed\"}"},
        {"POST", "/api/playlist/remove", "{\"index\":0}", Plain, "{\"ok\":true}"},
        {"POST", "/api/playlist/clear", "", Plain, "{\"ok\":true}"},
        {"POST", "/api/playlist/move", "{\"index\":1}", Plain, "{\"ok\":true}"},
        {"POST", "/api/playlist/select", "{\"index\":1}", Plain, "{\"ok\":true}"},
        {"GET", "/api/player/status", "", Utf8,
         "{\"state\":\"idle\",\"index\":-1,\"cue\":{\"active\":false}}"},
        {"POST", "/api/player/play", "", Utf8, "{\"ok\":false}"},
        {"POST", "/api/player/pause", "", Plain, "{\"ok\":true}"},
        {"POST", "/api/player/stop", "", Plain, "{\"ok\":true}"},
        {"POST", "/api/player/next", "", Plain, "{\"ok\":false}"},
        {"POST", "/api/player/prev", "", Plain, "{\"ok\":false}"},
        {"POST", "/api/player/volume", "{\"volume\":50}", Utf8, "{\"ok\":false}"},
        {"POST", "/api/player/shuffle", "", Utf8, "{\"ok\":false}"},
        {"POST", "/api/player/repeat", "", Utf8, "{\"ok\":false}"},
    };
    // Every route answers 200 even when ok is false; a failure is reported in the body as an error
    // text plus an errorCode.
    for (const auto& C : Cases) {
        const THttpReply R = HttpRequest(Port, C.Method, C.Path, C.Body);
        // The loop stops at the first route that cannot be reached, since the checks after it
        // would only read an empty reply.
        ASSERT_TRUE(R.Ok) << C.Path;
        EXPECT_EQ(R.Status, 200) << C.Path;
        EXPECT_EQ(R.Header("content-type"), C.Type) << C.Path;
        EXPECT_EQ(R.Body, C.Answer) << C.Path;
    }
    // Browsing needs neither.
    const THttpReply Drives = HttpGet(Port, "/api/fs/drives");
    EXPECT_EQ(Drives.Header("content-type"), Utf8);
    EXPECT_TRUE(nlohmann::json::accept(Drives.Body));
    // A list request with an empty path must give the same body as the drive list.
    EXPECT_EQ(HttpGet(Port, "/api/fs/list?path=").Body, Drives.Body);
}
