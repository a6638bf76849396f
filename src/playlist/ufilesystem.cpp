/*
 * Builds the JSON documents of the file-system browser: the list of drives and the listing of one
 * folder. A folder listing reads the folder's entries, sorts them with NaturalLess, and then
 * writes the sub-folders first and the audio files after. Each entry carries its full path, so the
 * UI can send that path straight back to open the next folder. Escaping and the audio-extension
 * test come from the playlist's own rules, so names and file kinds match what the playlist
 * accepts. An empty path, "\" or "drives" gives the drive list instead of a folder.
 */
#include "playlist/ufilesystem.h"

#include "base/utext.h"
#include "platform/upaths.h"
#include "playlist/ujsontext.h"
#include "playlist/uplaylist.h"

std::string FsJsonEscape(const std::string& S) {
    return JsonEsc(S);
}

bool FsIsAudioExt(const std::string& Ext) {
    return TPlaylist::IsAudioFile(Ext);
}

#include <algorithm>

// WantSize is passed on to ForEachDirEntry unchanged. The entries are collected first and sorted
// afterwards, so folders and files are mixed in one natural order, for example "track2" before
// "track10".
std::vector<TDirEntry> FsSortedEntries(const std::string& Dir,
                                       const std::function<bool(const std::string& Name)>& WantSize) {
    std::vector<TDirEntry> Entries;
    ForEachDirEntry(
        Dir, [&](const TDirEntry& E) { Entries.push_back(E); }, WantSize);
    std::sort(Entries.begin(), Entries.end(),
              [](const TDirEntry& A, const TDirEntry& B) { return NaturalLess(A.Name, B.Name); });
    return Entries;
}

std::string FsListDrivesJson() {
    std::string Items;
    for (const std::string& D : ListDrives()) {
        if (!Items.empty()) Items += ',';
        // Each drive string serves as both its display name and its path.
        Items += "{\"name\":\"" + JsonEsc(D) + "\",\"path\":\"" + JsonEsc(D) + "\",\"kind\":\"drive\"}";
    }
    // Path and parent are empty because nothing sits above the drive list.
    return "{\"path\":\"\",\"parent\":\"\",\"items\":[" + Items + "]}";
}

std::string FsListDirJson(const std::string& APath) {
    const std::string Trimmed = TrimText(APath);
    // "/" is a folder of its own here: the drive list has its own words.
    if (Trimmed.empty() || Trimmed == "\\" || SameText(Trimmed, "drives")) return FsListDrivesJson();
    // The expanded path is used for the existence test, the child prefix and the "path" of the
    // answer.
    const std::string Dir = TPlaylist::ExpandPath(Trimmed);
    // The error document echoes APath as the caller sent it, not its expanded form.
    if (!DirectoryExists(Dir))
        return "{\"ok\":false,\"error\":\"pasta nao encontrada\",\"path\":\"" + JsonEsc(APath) +
               "\",\"items\":[],\"errorCode\":\"fs.folderNotFound\"}";
    // At "/" the parent is empty, so the UI offers the drive list as the next level up. Any other
    // folder gets "Dir/.." as ExpandPath resolves it.
    const std::string Parent = Dir == "/" ? std::string() : TPlaylist::ExpandPath(Dir + "/..");
    const std::string Prefix = WithSlash(Dir);
    std::string Dirs, Files;
    // Sizes are requested only for names with an audio extension, since only those entries are
    // written with a size.
    for (const TDirEntry& E : FsSortedEntries(
             Dir, [](const std::string& Name) { return FsIsAudioExt(TPlaylist::ExtractExt(Name)); })) {
        if (E.IsDir) {
            if (!Dirs.empty()) Dirs += ',';
            Dirs += "{\"name\":\"" + JsonEsc(E.Name) + "\",\"path\":\"" + JsonEsc(Prefix + E.Name) +
                    "\",\"kind\":\"dir\"}";
        } else if (E.IsFile && FsIsAudioExt(TPlaylist::ExtractExt(E.Name))) {
            if (!Files.empty()) Files += ',';
            Files += "{\"name\":\"" + JsonEsc(E.Name) + "\",\"path\":\"" + JsonEsc(Prefix + E.Name) +
                     "\",\"kind\":\"file\",\"size\":" + std::to_string(E.Size < 0 ? 0 : E.Size) + "}";
        }
    }
    std::string Items = Dirs;
    // The comma is added only when both groups are non-empty, so the array stays valid when either
    // group is empty.
    if (!Items.empty() && !Files.empty()) Items += ',';
    Items += Files;
    return "{\"ok\":true,\"path\":\"" + JsonEsc(Dir) + "\",\"parent\":\"" + JsonEsc(Parent) +
           "\",\"items\":[" + Items + "]}";
}
