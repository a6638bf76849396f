// Native open dialogs: the desktop's own dialog for choosing audio files or a
// music folder. The dialog is modal and runs on the UI thread; callers that
// need an answer without a desktop (tests, headless) give their own picker.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A native open dialog: several files, or one folder.
struct TFileDialogRequest {
    std::string Title;
    bool Folder = false;   // choose a folder instead of files
    bool Multiple = false; // several files may be chosen
    // Filters in order (the first is selected): a name and its patterns such
    // as "*.mp3", matched in any letter case.
    std::vector<std::pair<std::string, std::vector<std::string>>> Filters;
};

// Shows a modal dialog and waits for it. True with the chosen paths (in the
// dialog's order), false when the user cancelled.
class TFilePicker {
  public:
    virtual ~TFilePicker() = default;
    virtual bool Pick(const TFileDialogRequest& Request, std::vector<std::string>& Paths) = 0;
    // Closes a dialog that is open (its Pick answers as cancelled).
    virtual void Cancel() {}
};
