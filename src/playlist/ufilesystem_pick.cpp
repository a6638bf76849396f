/*
 * Builds the requests for the native open-file and folder dialogs and turns the picker's answer
 * into what the control routes return. Each function passes its request to the TFilePicker it is
 * given and treats a false result from Pick as a cancel.
 */
#include "playlist/ufilesystem_pick.h"

#include "playlist/ufilesystem.h"

TFileDialogRequest PickFilesRequest() {
    TFileDialogRequest R;
    R.Title = "Ruvia Davov — adicionar musicas";
    R.Multiple = true;
    R.Filters = {
        {"Audio", {"*.mp3", "*.m4a", "*.aac", "*.wav", "*.flac", "*.ogg", "*.wma", "*.opus"}},
        {"Todos", {"*"}},
    };
    return R;
}

TFileDialogRequest PickFolderRequest() {
    TFileDialogRequest R;
    R.Title = "Ruvia Davov — escolher pasta de musicas";
    R.Folder = true;
    return R;
}

std::string FsPickFilesJson(TFilePicker& Picker) {
    const std::string Cancelled = "{\"ok\":false,\"cancelled\":true,\"paths\":[]}";
    std::vector<std::string> Paths;
    if (!Picker.Pick(PickFilesRequest(), Paths)) return Cancelled;
    std::string Items;
    for (const std::string& P : Paths) {
        // Empty paths are skipped, so the list can be shorter than the picker's answer.
        if (P.empty()) continue;
        if (!Items.empty()) Items += ',';
        Items += '"' + FsJsonEscape(P) + '"';
    }
    return "{\"ok\":true,\"cancelled\":false,\"paths\":[" + Items + "]}";
}

std::string FsPickFolder(TFilePicker& Picker) {
    std::vector<std::string> Paths;
    // An answer with no paths also counts as a cancel. Only the first path is used.
    if (!Picker.Pick(PickFolderRequest(), Paths) || Paths.empty()) return std::string();
    return Paths.front();
}
