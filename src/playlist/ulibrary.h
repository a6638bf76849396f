// The music library: the user's music folders, the last folder used, and the
// named playlists ("Padrao" is the main playlist file; the others are
// playlist files in the data folder's "playlists" folder). Its state is kept
// in the data folder's "ridizidaze-library.json", written through a temporary
// file renamed over it.
//
// Every operation takes the library's re-entrant lock; the playlist's lock is
// never taken while it is held (a named playlist is written before and loaded
// after the library's part of the work).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TPlaylist;

struct TFolderEntry {
    std::string Path; // absolute folder path
    std::string Name; // its last component, or the whole path for "/"
};

struct TNamedPlaylist {
    std::string Name; // as the user gave it (compared ASCII case-insensitively)
    std::string
        FileName; // relative to the data folder: "ridizidaze-playlist.json" or "playlists/<safe name>.json"
};

class TMusicLibrary {
  public:
    static constexpr const char* CDefaultName = "Padrao";
    static constexpr const char* CMainFile = "ridizidaze-playlist.json";

    // Nothing is read yet. ABaseDir is the folder of the library file and of
    // the "playlists" folder (the data folder when empty).
    explicit TMusicLibrary(const std::string& ABaseDir = std::string());
    // Saves (errors ignored).
    ~TMusicLibrary();
    TMusicLibrary(const TMusicLibrary&) = delete;
    TMusicLibrary& operator=(const TMusicLibrary&) = delete;

    static std::string DefaultLibPath(); // the data folder's "ridizidaze-library.json"
    std::string PlaylistDir() const;     // the "playlists" folder, no trailing '/'
    const std::string& LibFile() const { return FLibFile; }

    // Reads the library file and tidies it (vanished folders and playlist
    // files dropped), then writes it again; a missing file is created.
    void Load();
    // Writes the library file; throws std::runtime_error when it cannot.
    void Save();

    // Adds an existing folder (listed once) and makes it the last path;
    // false for an empty or missing folder.
    bool AddFolder(const std::string& APath);
    void RemoveFolder(const std::string& APath);

    std::string ToJson();        // the library document
    std::string PlaylistsJson(); // the named playlists' array

    // Writes the playlist under the name and makes that file the playlist's
    // own; false without a playlist or a name.
    bool SavePlaylistAs(TPlaylist* APl, const std::string& AName);
    // Loads the named playlist into APl and makes its file the playlist's own.
    bool LoadPlaylist(TPlaylist* APl, const std::string& AName);
    // At start-up, after Load: when the active playlist is a named one, the
    // working playlist becomes it again (its items, its index, and its file
    // for later saves); false when Padrao is active or nothing was loaded.
    bool RestoreActivePlaylist(TPlaylist* APl);
    // Removes a named playlist and its file; the default one cannot be.
    bool DeletePlaylist(const std::string& AName);

    std::string LastPath();
    void SetLastPath(const std::string& APath);
    std::string ActivePlaylist();
    void SetActivePlaylist(const std::string& AName);
    std::vector<TFolderEntry> Folders();
    std::vector<TNamedPlaylist> Playlists();

    // The file-name part of a named playlist: spaces, '-', '_', ASCII letters
    // and digits and every byte from 128 kept, trimmed, spaces made '_';
    // "playlist" when nothing is left.
    static std::string SafeName(const std::string& AName);
    // The longest playlist name (bytes): its file name must fit the file system's.
    static constexpr size_t CMaxNameBytes = 200;
    // "Padrao", "Padrão" or "Default" in any ASCII letter case.
    static bool IsDefaultAlias(const std::string& AName);

  private:
    std::string FullPath(const std::string& RelFile) const { return FBaseDir + RelFile; }
    int32_t FolderIndexLocked(const std::string& APath) const;
    int32_t PlaylistIndexLocked(const std::string& AName) const;
    void EnsurePadraoLocked();
    void RegisterPlaylistLocked(const std::string& AName, const std::string& ARelFile);
    void ScanPlaylistFilesLocked();
    void SaveLocked();
    void AddFolderEntryLocked(const std::string& Full);
    std::string PlaylistsJsonLocked() const;

    std::recursive_mutex FLock;
    std::string FBaseDir; // with a trailing '/'
    std::vector<TFolderEntry> FFolders;
    std::vector<TNamedPlaylist> FPlaylists;
    std::string FLastPath;
    std::string FActivePlaylist = CDefaultName;
    std::string FLibFile;
};
