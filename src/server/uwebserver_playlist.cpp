// The routes of the playlist, the music library with its named playlists,
// and file-system browsing (the native pick dialogs have routes of their
// own). Every route that changes the playlist's items or its current item
// saves the playlist to its own file; a save that fails becomes the request's
// error answer.
//
// Paths arrive as JSON texts (server/urequest.h): the private-use characters
// that stand for bytes of names that are not UTF-8 become those bytes again. Texts that
// come from the library or the disk are written with the same escaping, so
// the documents stay valid JSON.
#include "server/uwebserver.h"

#include "base/utext.h"
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "player/uplayer.h"
#include "playlist/ufilesystem.h"
#include "playlist/ujsontext.h"
#include "playlist/ulibrary.h"
#include "playlist/uplaylist.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace {
// The answer of routes that report nothing more than that the request was handled.
const char* COk = "{\"ok\":true}";

// Texts from the library, such as playlist names, are quoted with the same JSON escaping as the
// rest of the documents.
std::string Quoted(const std::string& S) {
    return "\"" + JsonEsc(S) + "\"";
}

// The folder part of a file's path ("" when it has none).
std::string FolderOf(const std::string& Path) {
    // "/music/a.mp3" gives "/music", "/a.mp3" gives "/", and "a.mp3" gives "".
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) return std::string();
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}
} // namespace

class TPlaylistRoutes {
  public:
    using TReq = const TWebRequest&;
    using TRes = TWebResponse&;

    static void Playlist(TRuviaHttpServer& S, TReq, TRes A) {
        // With no playlist, an empty document of the same shape is returned, so the UI can read it
        // the same way.
        A.Body = S.FPlaylist ? S.FPlaylist->ToJson() : "{\"index\":-1,\"count\":0,\"items\":[]}";
    }

    static void FsDrives(TRuviaHttpServer&, TReq, TRes A) { A.Body = FsListDrivesJson(); }

    static void FsList(TRuviaHttpServer&, TReq Q, TRes A) {
        std::string Path = Q.QueryValue("path");
        // An empty or missing path is treated as "drives".
        if (Path.empty()) Path = "drives";
        A.Body = FsListDirJson(NameFromText(Path));
    }

    // What an addition added; a folder walk that met its bounds says that it
    // stopped there.
    static std::string AddedDocument(int32_t Count, bool Stopped) {
        TJsonObject J;
        J.Bool("ok", true).Int("added", Count);
        // The message is added only when the folder walk reported that it stopped; the count still
        // says how much was added before that.
        if (Stopped) J.Bool("stopped", true).Str("message", "pasta grande demais: adicao interrompida");
        return J.Text();
    }

    static void Add(TRuviaHttpServer& S, TReq Q, TRes A) {
        if (!S.FPlaylist) {
            A.Body = ErrorDocument("playlist offline");
            return;
        }
        std::string P = Q.Json().Path("path");
        // "path" is tried first, with "folder" as the fallback key.
        if (P.empty()) P = Q.Json().Path("folder");
        // A directory is tested before a file, so a path that exists is handled by the folder
        // branch when it is a folder.
        if (!P.empty() && DirectoryExists(P)) {
            bool Stopped = false;
            // Walks are recursive unless the body says otherwise. The server's stop token lets a
            // long walk end when the server stops.
            const int32_t N = S.FPlaylist->AddFolder(P, Q.Json().Bool("recursive", true), &Stopped,
                                                     S.FRequestStop.get_token());
            S.FPlaylist->SaveToFile();
            // The library is given the folder itself, not its parent.
            if (S.FLibrary) S.FLibrary->AddFolder(P);
            A.Body = AddedDocument(N, Stopped);
        } else if (!P.empty() && FileExists(P)) {
            // A negative index means the file was not added. The playlist is still saved, and the
            // file's folder still goes to the library.
            const int32_t I = S.FPlaylist->AddFile(P, true);
            S.FPlaylist->SaveToFile();
            // The path is expanded before taking its folder, so the library receives the expanded
            // folder, not the text as it arrived.
            const std::string Dir = FolderOf(TPlaylist::ExpandPath(P));
            if (S.FLibrary && !Dir.empty()) S.FLibrary->AddFolder(Dir);
            // For example, a file that could not be added answers {"ok":false,"index":-1}.
            A.Body = "{\"ok\":" + JsonBool(I >= 0) + ",\"index\":" + std::to_string(I) + "}";
        } else {
            A.Body = ErrorDocument("arquivo ou pasta invalida");
        }
    }

    static void AddMany(TRuviaHttpServer& S, TReq Q, TRes A) {
        if (!S.FPlaylist) {
            A.Body = ErrorDocument("playlist offline");
            return;
        }
        int32_t Count = 0;
        bool Stopped = false;
        // Each folder goes into the library once per request (each addition
        // writes the library file); the last one used is the last path.
        std::unordered_set<std::string> Folders;
        std::string LastFolder, LastAdded;
        // LastFolder follows the last folder met. Folders keeps each one from being added twice.
        // LastAdded is the last folder whose addition here returned true.
        auto Remember = [&](const std::string& Dir) {
            if (!S.FLibrary || Dir.empty()) return;
            LastFolder = Dir;
            if (Folders.insert(Dir).second && S.FLibrary->AddFolder(Dir)) LastAdded = Dir;
        };
        for (const std::string& Text : Q.Json().Paths("paths")) {
            // Empty entries, and entries that are neither an existing file nor a folder, are
            // skipped without error.
            if (Text.empty()) continue;
            if (FileExists(Text)) {
                if (S.FPlaylist->AddFile(Text, false) >= 0) {
                    ++Count;
                    Remember(FolderOf(TPlaylist::ExpandPath(Text)));
                }
            } else if (DirectoryExists(Text) && !Stopped) {
                // A walk that stopped partway still counts what it added.
                Count += S.FPlaylist->AddFolder(Text, true, &Stopped, S.FRequestStop.get_token());
                Remember(TPlaylist::ExpandPath(Text));
            }
        }
        // When the last folder used was not the last one added, it is passed to the library once
        // more. For example, with A/x, B/y, A/z, folder A goes in first, then B, and then A again
        // here.
        if (!LastFolder.empty() && LastFolder != LastAdded) S.FLibrary->AddFolder(LastFolder);
        // The playlist is saved even when nothing was added.
        S.FPlaylist->SaveToFile();
        A.Body = AddedDocument(Count, Stopped);
    }

    static void Library(TRuviaHttpServer& S, TReq, TRes A) {
        A.Body = S.FLibrary
                     ? S.FLibrary->ToJson()
                     : "{\"folders\":[],\"playlists\":[],\"lastPath\":\"\",\"activePlaylist\":\"Padrao\"}";
    }

    static void LibraryFolder(TRuviaHttpServer& S, TReq Q, TRes A) {
        const std::string Path = Q.Json().Path("path");
        // An empty or unknown path is left to the library to refuse, which gives the "pasta
        // invalida" error.
        if (S.FLibrary && S.FLibrary->AddFolder(Path))
            A.Body = S.FLibrary->ToJson();
        else
            A.Body = ErrorDocument("pasta invalida");
    }

    static void LibraryFolderRemove(TRuviaHttpServer& S, TReq Q, TRes A) {
        if (!S.FLibrary) {
            // With no library, removal is answered as done.
            A.Body = COk;
            return;
        }
        S.FLibrary->RemoveFolder(Q.Json().Path("path"));
        A.Body = S.FLibrary->ToJson();
    }

    static void LibraryLastPath(TRuviaHttpServer& S, TReq Q, TRes A) {
        if (S.FLibrary) {
            S.FLibrary->SetLastPath(Q.Json().Path("path"));
            // Setting the last path does not save the library by itself; the explicit Save does.
            S.FLibrary->Save();
        }
        A.Body = COk;
    }

    static void Playlists(TRuviaHttpServer& S, TReq, TRes A) {
        A.Body = S.FLibrary ? "{\"active\":" + Quoted(S.FLibrary->ActivePlaylist()) +
                                  ",\"items\":" + S.FLibrary->PlaylistsJson() + "}"
                            : "{\"active\":\"Padrao\",\"items\":[]}";
    }

    static void PlaylistsSave(TRuviaHttpServer& S, TReq Q, TRes A) {
        const std::string Name = Q.Json().Str("name", "Padrao");
        // The limit is in bytes of the trimmed name. Only this check sets status 400; every other
        // failure keeps the default status with an error document.
        if (TrimText(Name).size() > TMusicLibrary::CMaxNameBytes) {
            A.Status = 400;
            A.Body = ErrorDocument("nome de playlist longo demais (maximo " +
                                   std::to_string(TMusicLibrary::CMaxNameBytes) + " bytes)");
            return;
        }
        if (S.FLibrary && S.FPlaylist && S.FLibrary->SavePlaylistAs(S.FPlaylist, Name)) {
            const std::string Active = Quoted(S.FLibrary->ActivePlaylist());
            const std::string List = S.FLibrary->PlaylistsJson();
            // The same values go out under two key names each, "active"/"activePlaylist" and
            // "items"/"playlists".
            A.Body = "{\"ok\":true,\"active\":" + Active + ",\"activePlaylist\":" + Active +
                     ",\"items\":" + List + ",\"playlists\":" + List + "}";
        } else {
            A.Body = ErrorDocument("nao foi possivel salvar");
        }
    }

    static void PlaylistsLoad(TRuviaHttpServer& S, TReq Q, TRes A) {
        const std::string Name = Q.Json().Str("name", "Padrao");
        if (S.FLibrary && S.FPlaylist && S.FLibrary->LoadPlaylist(S.FPlaylist, Name))
            A.Body = "{\"ok\":true,\"active\":" + Quoted(S.FLibrary->ActivePlaylist()) +
                     ",\"playlist\":" + S.FPlaylist->ToJson() + "}";
        else
            A.Body = ErrorDocument("playlist nao encontrada");
    }

    static void PlaylistsDelete(TRuviaHttpServer& S, TReq Q, TRes A) {
        // Unlike save and load, there is no default name here; an empty name is passed to
        // DeletePlaylist as it is.
        if (S.FLibrary && S.FLibrary->DeletePlaylist(Q.Json().Str("name")))
            A.Body = "{\"ok\":true,\"items\":" + S.FLibrary->PlaylistsJson() + "}";
        else
            A.Body = ErrorDocument("nao foi possivel excluir");
    }

    static void Remove(TRuviaHttpServer& S, TReq Q, TRes A) {
        // A missing index reads as -1 and skips the removal; only negative indexes are filtered
        // here.
        const int32_t Index = Q.Json().Int("index", -1);
        if (S.FPlaylist && Index >= 0) {
            S.FPlaylist->Remove(Index);
            S.FPlaylist->SaveToFile();
        }
        A.Body = COk;
    }

    static void Clear(TRuviaHttpServer& S, TReq, TRes A) {
        if (S.FPlaylist) {
            S.FPlaylist->Clear();
            S.FPlaylist->SaveToFile();
        }
        if (S.FPlayer) S.FPlayer->Stop();
        A.Body = COk;
    }

    static void Move(TRuviaHttpServer& S, TReq Q, TRes A) {
        const int32_t Index = Q.Json().Int("index", -1);
        if (S.FPlaylist) {
            // The direction is case-insensitive. Any value but "down", a missing one included,
            // moves the item up. A missing index is passed on as -1.
            if (LowerText(Q.Json().Str("dir", "up")) == "down")
                S.FPlaylist->MoveDown(Index);
            else
                S.FPlaylist->MoveUp(Index);
            S.FPlaylist->SaveToFile();
        }
        A.Body = COk;
    }

    // Moves the playlist to the item: on air the live encoder switches to it
    // (with the crossfade from the track on air), off air the player moves.
    // Either way any jingle on air, queued or pending is cancelled.
    static void Select(TRuviaHttpServer& S, TReq Q, TRes A) {
        // A missing index selects item 0, unlike remove and move, which treat it as -1.
        const int32_t Index = Q.Json().Int("index", 0);
        A.Body = COk;
        if (S.PlayerOnAir() && S.FPlaylist && S.FEngine) {
            // The crossfade is prepared from the playlist's current item, so this must come before
            // SetIndex moves it. The engine switch follows the save, and the player follows the
            // engine, so the player's SelectIndex is skipped on air.
            S.PrepareOnAirSwitch();
            S.FPlaylist->SetIndex(Index);
            S.FPlaylist->SaveToFile();
            S.SwitchOnAirTrack();
            return;
        }
        // Off air, the playlist's index and the player's selection are both set to the same Index.
        S.AbortOnAirJingle(true);
        if (S.FPlaylist) {
            S.FPlaylist->SetIndex(Index);
            S.FPlaylist->SaveToFile();
        }
        if (S.FPlayer) S.FPlayer->SelectIndex(Index);
    }
};

void TRuviaHttpServer::BuildPlaylistRoutes() {
    // Adapts each static route to the four-argument AddRoute. The order of calls below is the
    // dispatch order, the first match answering.
    auto Add = [this](const char* Path, const char* Method, const char* Type, TRouteFn Fn) {
        AddRoute(Path, Method, Type, Fn);
    };
    using R = TPlaylistRoutes;
    Add("/api/playlist", "GET", CJsonUtf8, &R::Playlist);
    Add("/api/fs/drives", "GET", CJsonUtf8, &R::FsDrives);
    Add("/api/fs/list", "GET", CJsonUtf8, &R::FsList);
    Add("/api/playlist/add", "POST", CJsonUtf8, &R::Add);
    Add("/api/playlist/add-many", "POST", CJsonUtf8, &R::AddMany);
    Add("/api/library", "GET", CJsonUtf8, &R::Library);
    Add("/api/library/folder", "POST", CJsonUtf8, &R::LibraryFolder);
    Add("/api/library/folder/remove", "POST", CJsonUtf8, &R::LibraryFolderRemove);
    Add("/api/library/last-path", "POST", CJsonPlain, &R::LibraryLastPath);
    Add("/api/playlists", "GET", CJsonUtf8, &R::Playlists);
    Add("/api/playlists/save", "POST", CJsonUtf8, &R::PlaylistsSave);
    Add("/api/playlists/load", "POST", CJsonUtf8, &R::PlaylistsLoad);
    Add("/api/playlists/delete", "POST", CJsonUtf8, &R::PlaylistsDelete);
    Add("/api/playlist/remove", "POST", CJsonPlain, &R::Remove);
    Add("/api/playlist/clear", "POST", CJsonPlain, &R::Clear);
    Add("/api/playlist/move", "POST", CJsonPlain, &R::Move);
    Add("/api/playlist/select", "POST", CJsonPlain, &R::Select);
}
