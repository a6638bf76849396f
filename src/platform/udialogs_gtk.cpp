/*
 * Puts GtkFileChooserNative behind TFilePicker: Pick builds a modal dialog from the request,
 * blocks in its run, and copies the chosen file names out. FOpen holds the dialog only while it
 * runs, so that Cancel, called during that run, can end it.
 */
#include "platform/udialogs_gtk.h"

#include <cctype>
#include <gtk/gtk.h>

namespace {
// "*.mp3" -> "*.[mM][pP]3": GTK's patterns are case-sensitive, the
// dialog's filters are not.
std::string AnyCase(const std::string& Pattern) {
    std::string Out;
    for (char C : Pattern) {
        // isalpha, tolower and toupper need a non-negative value, so bytes above 127 are widened
        // through unsigned char first.
        const unsigned char U = static_cast<unsigned char>(C);
        if (std::isalpha(U)) {
            Out += '[';
            Out += static_cast<char>(std::tolower(U));
            Out += static_cast<char>(std::toupper(U));
            Out += ']';
        } else {
            Out += C;
        }
    }
    return Out;
}

class TGtkFilePicker : public TFilePicker {
  public:
    explicit TGtkFilePicker(std::function<GtkWindow*()> Parent) : FParent(std::move(Parent)) {}

    bool Pick(const TFileDialogRequest& Request, std::vector<std::string>& Paths) override {
        Paths.clear();
        // The parent is asked for at each Pick, so the dialog belongs to whatever window exists
        // then; with none it has no parent.
        GtkWindow* Parent = FParent ? FParent() : nullptr;
        GtkFileChooserNative* D = gtk_file_chooser_native_new(
            Request.Title.c_str(), Parent,
            Request.Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Abrir",
            "_Cancelar");
        GtkFileChooser* C = GTK_FILE_CHOOSER(D);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(D), TRUE);
        // Multiple selection applies to files only; a folder request always allows one choice.
        gtk_file_chooser_set_select_multiple(C, Request.Multiple && !Request.Folder);
        gtk_file_chooser_set_local_only(C, TRUE);
        if (Request.Folder) {
            // Without a folder the folder dialog opens on "Recent", which
            // holds no folders.
            gtk_file_chooser_set_current_folder(C, g_get_home_dir());
        }
        for (const auto& [Name, Patterns] : Request.Filters) {
            GtkFileFilter* F = gtk_file_filter_new();
            gtk_file_filter_set_name(F, Name.c_str());
            for (const std::string& P : Patterns)
                gtk_file_filter_add_pattern(F, AnyCase(P).c_str());
            gtk_file_chooser_add_filter(C, F); // the chooser owns it
        }
        // Set just before the blocking run and cleared after it, so Cancel only acts on a dialog
        // that is running.
        FOpen = GTK_NATIVE_DIALOG(D);
        const bool Ok = gtk_native_dialog_run(GTK_NATIVE_DIALOG(D)) == GTK_RESPONSE_ACCEPT;
        FOpen = nullptr;
        if (Ok) {
            GSList* Names = gtk_file_chooser_get_filenames(C);
            // Each name in the list is copied into Paths and freed here, and the list itself is
            // freed after.
            for (GSList* I = Names; I; I = I->next) {
                Paths.emplace_back(static_cast<const char*>(I->data));
                g_free(I->data);
            }
            g_slist_free(Names);
        }
        // Destroying ends the native dialog, then the reference taken by _new is dropped.
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(D));
        g_object_unref(D);
        return Ok;
    }

    void Cancel() override {
        // Hiding a running dialog ends its run without an answer.
        if (FOpen) gtk_native_dialog_hide(FOpen);
    }

  private:
    std::function<GtkWindow*()> FParent;
    GtkNativeDialog* FOpen = nullptr;
};
} // namespace

std::unique_ptr<TFilePicker> NewGtkFilePicker(std::function<GtkWindow*()> Parent) {
    return std::make_unique<TGtkFilePicker>(std::move(Parent));
}
