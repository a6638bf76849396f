// The native open dialogs with GTK (GtkFileChooserNative: the desktop portal's
// dialog where there is one, else GTK's own). Part of the desktop module.
#pragma once

#include "platform/udialogs.h"

#include <functional>
#include <memory>

typedef struct _GtkWindow GtkWindow;

// Parent gives the window the dialog belongs to at the time it opens (or
// nullptr).
std::unique_ptr<TFilePicker> NewGtkFilePicker(std::function<GtkWindow*()> Parent);
