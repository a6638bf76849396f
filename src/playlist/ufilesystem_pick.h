// The native dialogs of the file-system browser: picking audio files for the
// playlist and a music folder for the library. Each shows a modal dialog
// through a picker (the desktop's own, or one a caller supplies) and returns
// what the control routes hand to the web UI.
#pragma once

#include "platform/udialogs.h"

#include <string>

// The open-file dialog's request: title, filters ("Audio" first, then
// "Todos") and several files allowed.
TFileDialogRequest PickFilesRequest();
// The folder dialog's request.
TFileDialogRequest PickFolderRequest();

// {"ok":true,"cancelled":false,"paths":[...]} with the chosen files in the
// dialog's order, or {"ok":false,"cancelled":true,"paths":[]} when cancelled.
std::string FsPickFilesJson(TFilePicker& Picker);
// The chosen folder, or empty when cancelled.
std::string FsPickFolder(TFilePicker& Picker);
