/*
 * Keeps the music library: the registered folders, the named playlists with their files relative
 * to the base folder, the last browsed path and the active playlist name, all saved to one JSON
 * file in the base folder. Every public operation takes the recursive lock FLock, and each change
 * ends in SaveLocked. SaveLocked re-adds the default playlist, picks up playlist files found in
 * the playlists folder and rewrites the whole library file. Load reads that file by text search,
 * drops entries whose files are gone and falls back to the default playlist. Only the list of
 * playlists is kept here; the playlists' contents are read and written by TPlaylist.
 */
#include "playlist/ulibrary.h"

#include "base/utext.h"
#include "platform/upaths.h"
#include "playlist/ujsontext.h"
#include "playlist/uplaylist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {
using TGuard = std::lock_guard<std::recursive_mutex>;

// The folder's display name: its last component, or the path itself ("/").
std::string FolderName(const std::string& Full) {
    // For example, "/music/rock" gives "rock", while "/" leaves Last empty and so gives "/".
    const size_t Slash = Full.rfind('/');
    const std::string Last = Slash == std::string::npos ? Full : Full.substr(Slash + 1);
    return Last.empty() ? Full : Last;
}

} // namespace

TMusicLibrary::TMusicLibrary(const std::string& ABaseDir)
    : FBaseDir(WithSlash(ABaseDir.empty() ? DataFolder() : ABaseDir)) {
    FPlaylists.push_back({CDefaultName, CMainFile});
    FLibFile = FBaseDir + "ridizidaze-library.json";
}

TMusicLibrary::~TMusicLibrary() {
    try {
        // Save can throw, and an exception escaping a destructor would call std::terminate, so
        // every error is swallowed here.
        Save();
    } catch (...) {
    }
}

std::string TMusicLibrary::DefaultLibPath() {
    return DataFolder() + "ridizidaze-library.json";
}

std::string TMusicLibrary::PlaylistDir() const {
    return FBaseDir + "playlists";
}

std::string TMusicLibrary::SafeName(const std::string& AName) {
    // Keeps spaces, '-', '_', ASCII digits and letters, and every byte of 128 or more, so UTF-8
    // names survive while '/' and '.' are dropped. It then trims spaces and turns inner spaces
    // into '_'. For example, " My Mix! 2 " gives "My_Mix_2", and a name with nothing kept gives
    // "playlist".
    std::string R;
    for (const char C : AName) {
        const unsigned char U = static_cast<unsigned char>(C);
        if (C == ' ' || C == '-' || C == '_' || (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') ||
            (C >= 'a' && C <= 'z') || U >= 128)
            R += C;
    }
    const size_t B = R.find_first_not_of(' ');
    if (B == std::string::npos) return "playlist";
    R = R.substr(B, R.find_last_not_of(' ') - B + 1);
    for (char& C : R)
        if (C == ' ') C = '_';
    return R;
}

bool TMusicLibrary::IsDefaultAlias(const std::string& AName) {
    // Any of the three spellings, in any letter case, names the default playlist.
    return SameText(AName, "Padrao") || SameText(AName, "Padrão") || SameText(AName, "Default");
}

// ---- Lookups (lock held) -----------------------------------------------------------

int32_t TMusicLibrary::FolderIndexLocked(const std::string& APath) const {
    // The path is expanded before the exact comparison, so different spellings of the same folder
    // can still match.
    const std::string Full = TPlaylist::ExpandPath(APath);
    for (size_t I = 0; I < FFolders.size(); ++I)
        if (FFolders[I].Path == Full) return static_cast<int32_t>(I); // as the file system compares
    return -1;
}

int32_t TMusicLibrary::PlaylistIndexLocked(const std::string& AName) const {
    for (size_t I = 0; I < FPlaylists.size(); ++I)
        if (SameText(FPlaylists[I].Name, AName)) return static_cast<int32_t>(I);
    return -1;
}

void TMusicLibrary::EnsurePadraoLocked() {
    if (PlaylistIndexLocked(CDefaultName) < 0) FPlaylists.push_back({CDefaultName, CMainFile});
}

void TMusicLibrary::RegisterPlaylistLocked(const std::string& AName, const std::string& ARelFile) {
    // Names are trimmed, and an empty name is ignored. An existing entry is matched by name in any
    // letter case. Its file is replaced only when ARelFile is non-blank, so registering a name
    // without a file keeps the file it already had.
    const std::string N = TrimText(AName);
    if (N.empty()) return;
    int32_t I = PlaylistIndexLocked(N);
    if (I < 0) {
        FPlaylists.push_back({N, std::string()});
        I = static_cast<int32_t>(FPlaylists.size()) - 1;
    }
    if (!TrimText(ARelFile).empty()) FPlaylists[static_cast<size_t>(I)].FileName = ARelFile;
}

void TMusicLibrary::ScanPlaylistFilesLocked() {
    const std::string Dir = PlaylistDir();
    ForEachDirEntry(Dir, [&](const TDirEntry& E) {
        // Any ".json" file in the playlists folder qualifies, in any letter case of the extension.
        // Its name is the file name without the extension.
        if (!E.IsFile || E.Name.size() < 5 || LowerText(E.Name.substr(E.Name.size() - 5)) != ".json") return;
        const std::string Name = FileTitlePart(E.Name);
        // A file named like a default alias is skipped, so it can never stand in for the default
        // playlist.
        if (Name.empty() || IsDefaultAlias(Name)) return;
        // A file that an entry names already is not listed a second time
        // under its file name.
        const std::string Rel = "playlists/" + E.Name;
        for (const TNamedPlaylist& P : FPlaylists)
            if (P.FileName == Rel) return;
        // If an entry with this name exists under another file, it is pointed at this file
        // instead.
        RegisterPlaylistLocked(Name, Rel);
    });
}

void TMusicLibrary::AddFolderEntryLocked(const std::string& Full) {
    // A folder that is already listed is not added twice.
    if (FolderIndexLocked(Full) < 0) FFolders.push_back({Full, FolderName(Full)});
}

std::string TMusicLibrary::PlaylistsJsonLocked() const {
    std::string J = "[";
    for (size_t I = 0; I < FPlaylists.size(); ++I) {
        if (I > 0) J += ',';
        J += "{\"name\":\"" + JsonEsc(FPlaylists[I].Name) + "\",\"file\":\"" +
             JsonEsc(FPlaylists[I].FileName) + "\"}";
    }
    return J + "]";
}

void TMusicLibrary::SaveLocked() {
    // The default entry and a rescan come before the write, so the saved file always lists the
    // default playlist and every playlist file on disk. ToJson takes FLock again, which the
    // recursive mutex allows. A nonzero result is treated as an errno value and becomes a
    // runtime_error.
    EnsurePadraoLocked();
    ScanPlaylistFilesLocked();
    ForceDirectories(FBaseDir);
    if (const int Err = ReplaceFileText(FLibFile, ToJson() + "\r\n", 0644))
        throw std::runtime_error("Nao foi possivel gravar a biblioteca " + FLibFile + ": " +
                                 std::strerror(Err));
}

// ---- Operations ---------------------------------------------------------------------------

void TMusicLibrary::Save() {
    TGuard L(FLock);
    SaveLocked();
}

std::string TMusicLibrary::ToJson() {
    TGuard L(FLock);
    std::string Folders = "[";
    for (size_t I = 0; I < FFolders.size(); ++I) {
        if (I > 0) Folders += ',';
        Folders +=
            "{\"name\":\"" + JsonEsc(FFolders[I].Name) + "\",\"path\":\"" + JsonEsc(FFolders[I].Path) + "\"";
        // The "missing" flag is worked out on every call from the folder's current existence. Load
        // never reads this flag back.
        Folders += DirectoryExists(FFolders[I].Path) ? "}" : ",\"missing\":true}";
    }
    Folders += "]";
    return "{\"lastPath\":\"" + JsonEsc(FLastPath) + "\",\"activePlaylist\":\"" + JsonEsc(FActivePlaylist) +
           "\",\"folders\":" + Folders + ",\"playlists\":" + PlaylistsJsonLocked() + "}";
}

std::string TMusicLibrary::PlaylistsJson() {
    TGuard L(FLock);
    return PlaylistsJsonLocked();
}

bool TMusicLibrary::AddFolder(const std::string& APath) {
    // The path is checked before the lock is taken. A blank path or one that names no folder
    // returns false without saving.
    const std::string Trimmed = TrimText(APath);
    if (Trimmed.empty()) return false;
    const std::string Full = TPlaylist::ExpandPath(Trimmed);
    if (!DirectoryExists(Full)) return false;
    TGuard L(FLock);
    AddFolderEntryLocked(Full);
    // The added folder also becomes the last browsed path before the save, which can throw.
    FLastPath = Full;
    SaveLocked();
    return true;
}

void TMusicLibrary::RemoveFolder(const std::string& APath) {
    TGuard L(FLock);
    // Uses the same expanded comparison as an add. An unknown path changes nothing and saves
    // nothing.
    const int32_t I = FolderIndexLocked(APath);
    if (I < 0) return;
    FFolders.erase(FFolders.begin() + I);
    SaveLocked();
}

bool TMusicLibrary::SavePlaylistAs(TPlaylist* APl, const std::string& AName) {
    std::string Name = TrimText(AName);
    if (!APl || Name.empty()) return false;
    ForceDirectories(PlaylistDir());
    std::string Rel;
    // Any default alias writes the main playlist file under the canonical default name. Other
    // names go to playlists/ under their SafeName.
    if (IsDefaultAlias(Name)) {
        Name = CDefaultName;
        Rel = CMainFile;
    } else {
        Rel = "playlists/" + SafeName(Name) + ".json";
    }
    // The playlist file is written before the lock is taken, so the library entry is only
    // registered after that write.
    APl->SaveToFile(FullPath(Rel));
    APl->SetFilePath(FullPath(Rel));
    TGuard L(FLock);
    RegisterPlaylistLocked(Name, Rel);
    FActivePlaylist = Name;
    SaveLocked();
    return true;
}

bool TMusicLibrary::LoadPlaylist(TPlaylist* APl, const std::string& AName) {
    const std::string Name = TrimText(AName);
    if (!APl || Name.empty()) return false;
    std::string File;
    {
        TGuard L(FLock);
        // The rescan first lets a file copied into the playlists folder be found by its name.
        ScanPlaylistFilesLocked();
        int32_t I = PlaylistIndexLocked(Name);
        if (I < 0 && !SameText(Name, CDefaultName)) {
            // A name not in the list is also looked for as playlists/SafeName.json and registered
            // when that file exists.
            const std::string Rel = "playlists/" + SafeName(Name) + ".json";
            if (FileExists(FullPath(Rel))) {
                RegisterPlaylistLocked(Name, Rel);
                I = PlaylistIndexLocked(Name);
            }
        } else if (I < 0) {
            EnsurePadraoLocked();
            I = PlaylistIndexLocked(Name);
        }
        if (I < 0) return false;
        File = FullPath(FPlaylists[static_cast<size_t>(I)].FileName);
        // When the file is missing, false is returned and the active playlist stays as it was. The
        // playlist itself is loaded only after the lock is released.
        if (!FileExists(File)) return false;
        FActivePlaylist = FPlaylists[static_cast<size_t>(I)].Name;
        SaveLocked();
    }
    APl->LoadFromFile(File);
    APl->SetFilePath(File);
    return true;
}

bool TMusicLibrary::RestoreActivePlaylist(TPlaylist* APl) {
    std::string Active;
    {
        TGuard L(FLock);
        Active = FActivePlaylist;
    }
    // A null playlist, or the default as the active playlist, loads nothing and returns false.
    if (!APl || SameText(Active, CDefaultName)) return false;
    return LoadPlaylist(APl, Active);
}

bool TMusicLibrary::DeletePlaylist(const std::string& AName) {
    // The default playlist can never be deleted.
    if (IsDefaultAlias(TrimText(AName))) return false;
    TGuard L(FLock);
    const int32_t I = PlaylistIndexLocked(AName);
    if (I < 0) return false;
    // The entry is copied because the erase below would leave a reference to it pointing at the
    // wrong element.
    const TNamedPlaylist Entry = FPlaylists[static_cast<size_t>(I)];
    FPlaylists.erase(FPlaylists.begin() + I);
    if (SameText(FActivePlaylist, Entry.Name)) FActivePlaylist = CDefaultName;
    // Only a file of the playlists folder, whatever an entry of the library
    // file says (never the main playlist file or anything elsewhere).
    const std::string Own =
        Entry.FileName.compare(0, 10, "playlists/") == 0 ? Entry.FileName.substr(10) : std::string();
    if (!Own.empty() && Own.find('/') == std::string::npos && Own != "." && Own != "..")
        std::remove(FullPath(Entry.FileName).c_str());
    SaveLocked();
    return true;
}

void TMusicLibrary::Load() {
    TGuard L(FLock);
    std::string Text;
    bool NotRegular = false;
    // NotRegular reports that the path exists but is not a regular file.
    const bool Read = ReadFileText(FLibFile, Text, &NotRegular);
    // Something in it but neither list: damaged, a copy is kept before it is written again.
    const bool Damaged = Read && Text.find_first_not_of(" \t\r\n") != std::string::npos &&
                         Text.find("\"folders\"") == std::string::npos &&
                         Text.find("\"playlists\"") == std::string::npos;
    if (!Read || Damaged) {
        // A path that is not a regular file is set aside with a notice, and a damaged file is
        // copied aside before being overwritten. A file that simply does not exist gives no
        // notice.
        const std::string Aside = NotRegular ? SetAsideNotice(FLibFile, CNotAFile)
                                  : Damaged  ? KeepDamagedCopy(FLibFile, Text, "biblioteca ilegivel")
                                             : std::string();
        EnsurePadraoLocked();
        ScanPlaylistFilesLocked();
        SaveLocked();
        // The current lists are saved first, and only then is the notice thrown, so a fresh
        // library file exists even when Load throws.
        if (!Aside.empty()) throw std::runtime_error(Aside);
        return;
    }
    FFolders.clear();
    FPlaylists.clear();
    // The current values serve as defaults, so a missing key keeps what is already in memory.
    FLastPath = JsonTextValue(Text, "lastPath", FLastPath);
    FActivePlaylist = JsonTextValue(Text, "activePlaylist", FActivePlaylist);

    const size_t F = Text.find("\"folders\":[");
    size_t E = Text.find("\"playlists\":[");
    if (F != std::string::npos) {
        // Folder paths are read up to the playlists list when it comes after the folders;
        // otherwise up to the end of the text.
        const size_t Stop = E != std::string::npos && E > F ? E : Text.size();
        static const std::string CPathKey = "\"path\":\"";
        for (size_t P = Text.find(CPathKey, F); P != std::string::npos && P < Stop;
             P = Text.find(CPathKey, P + 1)) {
            size_t End = 0;
            // Display names are rebuilt by FolderName, so the saved "name" of a folder is not
            // used.
            const std::string Path = JsonUnesc(QuotedValueAt(Text, P + CPathKey.size(), End));
            // A folder that is away (a disk not mounted yet) stays listed.
            if (!Path.empty()) AddFolderEntryLocked(Path);
        }
    }
    if (E != std::string::npos) {
        static const std::string CFileKey = "\"file\":\"", CNameKey = "\"name\":\"";
        for (size_t P = Text.find(CFileKey, E); P != std::string::npos; P = Text.find(CFileKey, P + 1)) {
            size_t End = 0;
            const std::string File = JsonUnesc(QuotedValueAt(Text, P + CFileKey.size(), End));
            std::string Name = FileTitlePart(File);
            // The name is the nearest "name" key before this "file" key inside the playlists list.
            // For example, {"name":"Rock","file":"playlists/Rock.json"} gives "Rock". Without such
            // a key, the file's title part is used.
            const size_t N = Text.rfind(CNameKey, P);
            if (N != std::string::npos && N > E)
                Name = JsonUnesc(QuotedValueAt(Text, N + CNameKey.size(), End));
            if (!Name.empty()) RegisterPlaylistLocked(Name, File);
        }
    }
    EnsurePadraoLocked();
    ScanPlaylistFilesLocked();
    for (size_t I = 0; I < FPlaylists.size();) {
        const TNamedPlaylist& P = FPlaylists[I];
        const bool IsPadrao = SameText(P.Name, CDefaultName);
        const bool Drop =
            !IsPadrao && (FileNamePart(P.FileName) == CMainFile || !FileExists(FullPath(P.FileName)));
        if (Drop)
            FPlaylists.erase(FPlaylists.begin() + static_cast<ptrdiff_t>(I));
        else
            ++I;
    }
    EnsurePadraoLocked();
    if (FActivePlaylist.empty()) FActivePlaylist = CDefaultName;
    // An active name not in the list is tried as playlists/SafeName.json; otherwise the active
    // playlist falls back to the default.
    if (PlaylistIndexLocked(FActivePlaylist) < 0) {
        const std::string Rel = "playlists/" + SafeName(FActivePlaylist) + ".json";
        if (FileExists(FullPath(Rel)))
            RegisterPlaylistLocked(FActivePlaylist, Rel);
        else
            FActivePlaylist = CDefaultName;
    }
    // Saving here makes the file on disk reflect the entries dropped and added above.
    SaveLocked();
}

std::string TMusicLibrary::LastPath() {
    TGuard L(FLock);
    return FLastPath;
}

void TMusicLibrary::SetLastPath(const std::string& APath) {
    TGuard L(FLock);
    FLastPath = APath;
}

std::string TMusicLibrary::ActivePlaylist() {
    TGuard L(FLock);
    return FActivePlaylist;
}

void TMusicLibrary::SetActivePlaylist(const std::string& AName) {
    TGuard L(FLock);
    FActivePlaylist = AName;
}

std::vector<TFolderEntry> TMusicLibrary::Folders() {
    TGuard L(FLock);
    // A copy is returned under the lock, so callers can walk it without holding FLock.
    return FFolders;
}

std::vector<TNamedPlaylist> TMusicLibrary::Playlists() {
    TGuard L(FLock);
    return FPlaylists;
}
