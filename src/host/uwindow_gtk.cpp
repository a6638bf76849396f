// The desktop module: the main window, the embedded browser (WebKitGTK), the
// fallback panel, the tray icon (Ayatana AppIndicator, which falls back to a
// plain status icon where the desktop has no StatusNotifier host) and the
// native dialogs. Built as ridizidaze-desktop.so; the host loads it only when
// it runs with a window.
#include "host/uwindow.h"
#include "platform/udialogs_gtk.h"

#include <algorithm>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <memory>
#include <webkit2/webkit2.h>

namespace {
// Background 0x0C0C0E as a Windows colour value: red 0x0E, green 0x0C, blue 0x0C.
const char* CStyle = "window, #ruvia-browser-host, #ruvia-fallback { background-color: #0e0c0c; }\n"
                     "window, window label { color: #ffffff; font-family: \"Segoe UI\", sans-serif; }\n"
                     "#ruvia-fallback label { color: #cccccc; }\n";

// The size the page is laid out for; a smaller screen gets what its work
// area holds (the page itself works down to a phone's width).
constexpr int CClientWidth = 1280, CClientHeight = 800;
constexpr int CMinWidth = 400, CMinHeight = 480;

// The default size: the page's size, within the work area of the primary
// monitor (or of the first one) less a margin for the window's frame.
void DefaultSize(GtkWidget* Window, int& W, int& H) {
    // Worked examples: a 1366×728 work area gives W = max(400, min(1280, 1326)) = 1280 and H =
    // max(480, min(800, 668)) = 668. A 1024×600 area gives 984×540. A 300×300 area still gives the
    // 400×480 floor.
    W = CClientWidth;
    H = CClientHeight;
    // The display or its primary monitor may be missing. The first monitor stands in for a missing
    // primary one, and with no monitor at all the page's size stays.
    GdkDisplay* D = gtk_widget_get_display(Window);
    GdkMonitor* M = D ? gdk_display_get_primary_monitor(D) : nullptr;
    if (!M && D && gdk_display_get_n_monitors(D) > 0) M = gdk_display_get_monitor(D, 0);
    if (!M) return;
    GdkRectangle A{};
    gdk_monitor_get_workarea(M, &A);
    // A work-area side of zero counts as unknown and leaves that side at the page's size.
    if (A.width > 0) W = std::max(CMinWidth, std::min(W, A.width - 40));
    if (A.height > 0) H = std::max(CMinHeight, std::min(H, A.height - 60));
}

// Any event of THostWindowEvents may be empty, so every signal handler goes through this check
// instead of calling the function directly.
void Call(const std::function<void()>& F) {
    if (F) F();
}

// The GTK window in five steps. The constructor builds the window and the hidden fallback panel.
// SetupTray adds the indicator and its menu. CreateBrowser adds the web view and reports back from
// the main loop. The destructor takes everything down in reverse. Each GTK handler gets `this` as
// its user data, so the handlers reach the host only through the copied FEvents.
class TGtkHostWindow : public THostWindow {
  public:
    // FEvents is a copy, so the host's events struct may be a local that ends when the module's
    // entry returns.
    explicit TGtkHostWindow(const THostWindowEvents& Events) : FEvents(Events) {
        FWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_resizable(GTK_WINDOW(FWindow), TRUE);
        gtk_window_set_position(GTK_WINDOW(FWindow), GTK_WIN_POS_CENTER);
        int W = 0, H = 0;
        DefaultSize(FWindow, W, H);
        gtk_window_set_default_size(GTK_WINDOW(FWindow), W, H);
        GdkGeometry G{};
        G.min_width = CMinWidth;
        G.min_height = CMinHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(FWindow), nullptr, &G, GDK_HINT_MIN_SIZE);

        // The style is added for the whole screen at application priority, so it also styles
        // windows other than this one, such as the dialogs. The screen keeps its own reference, so
        // the unref only drops ours.
        GtkCssProvider* Css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(Css, CStyle, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(FWindow), GTK_STYLE_PROVIDER(Css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(Css);

        // The browser's host fills the window; the fallback panel lies above it.
        FOverlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(FWindow), FOverlay);
        FBrowserHost = gtk_event_box_new();
        gtk_widget_set_name(FBrowserHost, "ruvia-browser-host");
        gtk_container_add(GTK_CONTAINER(FOverlay), FBrowserHost);

        // The fallback panel lays out its label and two buttons at fixed spots: the label at
        // (24,40), 820 wide, and the buttons on the row at y 140.
        FFallback = gtk_event_box_new();
        gtk_widget_set_name(FFallback, "ruvia-fallback");
        GtkWidget* Fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(FFallback), Fixed);
        FLabel = gtk_label_new("Iniciando Ruvia Davov...");
        gtk_label_set_line_wrap(GTK_LABEL(FLabel), TRUE);
        gtk_label_set_xalign(GTK_LABEL(FLabel), 0);
        gtk_label_set_selectable(GTK_LABEL(FLabel), TRUE);
        gtk_widget_set_size_request(FLabel, 820, -1);
        gtk_fixed_put(GTK_FIXED(Fixed), FLabel, 24, 40);
        GtkWidget* Open = gtk_button_new_with_label("Abrir no navegador");
        gtk_widget_set_size_request(Open, 160, 32);
        gtk_fixed_put(GTK_FIXED(Fixed), Open, 24, 140);
        GtkWidget* Quit = gtk_button_new_with_label("Sair");
        gtk_widget_set_size_request(Quit, 100, 32);
        gtk_fixed_put(GTK_FIXED(Fixed), Quit, 200, 140);
        gtk_overlay_add_overlay(GTK_OVERLAY(FOverlay), FFallback);
        // show_all shows every child, and the fallback is then hidden at once. It appears only
        // through ShowFallback, which shows it with its children again.
        gtk_widget_show_all(FOverlay);
        gtk_widget_hide(FFallback);

        // Captureless lambdas turned into plain function pointers with unary plus, as G_CALLBACK
        // needs. The object travels as gpointer user data.
        g_signal_connect(Open, "clicked", G_CALLBACK(+[](GtkButton*, gpointer S) {
                             Call(static_cast<TGtkHostWindow*>(S)->FEvents.OnOpenClick);
                         }),
                         this);
        g_signal_connect(Quit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer S) {
                             Call(static_cast<TGtkHostWindow*>(S)->FEvents.OnQuitClick);
                         }),
                         this);
        g_signal_connect(FWindow, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer S) -> gboolean {
                             Call(static_cast<TGtkHostWindow*>(S)->FEvents.OnCloseQuery);
                             return TRUE; // the host quits on its own terms
                         }),
                         this);
        g_signal_connect(FWindow, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* E, gpointer S) -> gboolean {
                             // Only a change into the iconified state reports, not a restore or
                             // any other state change. Returning FALSE lets GTK's own handling go
                             // on.
                             if ((E->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                                 (E->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
                                 Call(static_cast<TGtkHostWindow*>(S)->FEvents.OnMinimized);
                             return FALSE;
                         }),
                         this);
        // "show" fires each time the widget goes from hidden to shown, so every Present after a
        // Hide reports OnShown again.
        g_signal_connect(FWindow, "show", G_CALLBACK(+[](GtkWidget*, gpointer S) {
                             Call(static_cast<TGtkHostWindow*>(S)->FEvents.OnShown);
                         }),
                         this);

        // Dialogs are parented to the window only while it is visible. With the window hidden in
        // the tray, they open without a parent.
        FPicker = NewGtkFilePicker([this]() -> GtkWindow* {
            return gtk_widget_get_visible(FWindow) ? GTK_WINDOW(FWindow) : nullptr;
        });
    }

    // Order matters. Resetting FAlive first makes any queued browser-created callback find its
    // weak reference expired. The indicator's handlers go before the window they point to. The web
    // view dies with the window, and its context goes last.
    ~TGtkHostWindow() override {
        FAlive.reset();
        if (FIndicator) {
            // The bus may hold the indicator a little longer: no signal of it
            // may reach this window once it is gone.
            g_signal_handlers_disconnect_by_data(FIndicator, this);
            app_indicator_set_status(FIndicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(FIndicator);
        }
        if (FMenu) gtk_widget_destroy(FMenu);
        gtk_widget_destroy(FWindow);
        if (FContext) g_object_unref(FContext);
    }

    void SetCaption(const std::string& Caption) override {
        gtk_window_set_title(GTK_WINDOW(FWindow), Caption.c_str());
    }

    // On success the icon becomes the window's and the default for later windows. The path is kept
    // so that the indicator, whether it exists already or is created later by SetupTray, uses the
    // same file.
    bool LoadIcon(const std::string& Path, std::string& Err) override {
        GError* E = nullptr;
        GdkPixbuf* Icon = gdk_pixbuf_new_from_file(Path.c_str(), &E);
        if (!Icon) {
            // Without a GError there is no message to give, so a fixed text stands in.
            Err = E ? E->message : "formato desconhecido";
            if (E) g_error_free(E);
            return false;
        }
        gtk_window_set_icon(GTK_WINDOW(FWindow), Icon);
        gtk_window_set_default_icon(Icon);
        g_object_unref(Icon);
        FIconPath = Path;
        if (FIndicator) app_indicator_set_icon_full(FIndicator, FIconPath.c_str(), "Ruvia Davov");
        return true;
    }

    void Present() override {
        // A window hidden while minimised would come back minimised: clear
        // that first (on a hidden window it only resets the state).
        gtk_window_deiconify(GTK_WINDOW(FWindow));
        gtk_widget_show(FWindow);
        gtk_window_present(GTK_WINDOW(FWindow));
    }

    void Hide() override { gtk_widget_hide(FWindow); }
    bool Visible() const override { return gtk_widget_get_visible(FWindow); }
    void Unminimize() override { gtk_window_deiconify(GTK_WINDOW(FWindow)); }

    // GTK's hint is the inverse of Shown: skipping the task bar means no button.
    void SetTaskbarButton(bool Shown) override {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(FWindow), !Shown);
    }

    // Only the first call builds the tray; later calls return at once and their Hint is ignored.
    void SetupTray(const std::string& Hint) override {
        if (FIndicator) return;
        FMenu = gtk_menu_new();
        // Sinking the floating reference makes the menu this object's own until the destructor,
        // whatever the indicator does with it.
        g_object_ref_sink(FMenu);
        GtkWidget* Open = FMenuOpen = AddMenuItem("Abrir Ruvia Davov", &THostWindowEvents::OnMenuOpen);
        FMenuOptions = AddMenuItem("Opcoes...", &THostWindowEvents::OnMenuOptions);
        gtk_menu_shell_append(GTK_MENU_SHELL(FMenu), gtk_separator_menu_item_new());
        FMenuQuit = AddMenuItem("Sair", &THostWindowEvents::OnMenuQuit);
        gtk_widget_show_all(FMenu);

        // The indicator uses the file from an earlier LoadIcon when there is one, else a themed
        // icon name.
        FIndicator =
            app_indicator_new("ridizidaze", FIconPath.empty() ? "audio-x-generic" : FIconPath.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(FIndicator, Hint.c_str());
        app_indicator_set_menu(FIndicator, GTK_MENU(FMenu));
        // The indicator's own activation (a middle click) opens the window,
        // like the menu's first item.
        app_indicator_set_secondary_activate_target(FIndicator, Open);
        // Records whether a StatusNotifier host shows the indicator. TrayHostPresent reads the
        // flag first, before any bus or X query.
        g_signal_connect(
            FIndicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean Connected, gpointer S) {
                auto* W = static_cast<TGtkHostWindow*>(S);
                W->FWatcherConnected = Connected;
                if (W->FEvents.OnLog)
                    W->FEvents.OnLog(Connected ? "Tray: StatusNotifier conectado"
                                               : "Tray: sem StatusNotifier, icone de bandeja simples");
            }),
            this);
        app_indicator_set_status(FIndicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    // FTrayShown and FOnAir are combined by TrayStatus, so a hidden tray stays passive even while
    // on air.
    void SetTrayVisible(bool Shown) override {
        FTrayShown = Shown;
        if (FIndicator) app_indicator_set_status(FIndicator, TrayStatus());
    }

    void SetTrayTexts(const std::string& Open, const std::string& Options, const std::string& Quit) override {
        if (FMenuOpen) gtk_menu_item_set_label(GTK_MENU_ITEM(FMenuOpen), Open.c_str());
        if (FMenuOptions) gtk_menu_item_set_label(GTK_MENU_ITEM(FMenuOptions), Options.c_str());
        if (FMenuQuit) gtk_menu_item_set_label(GTK_MENU_ITEM(FMenuQuit), Quit.c_str());
    }

    void SetTrayState(bool OnAir, const std::string& Hint) override {
        if (!FIndicator) return;
        // On air the indicator asks for attention and shows the recording
        // icon; its title is the hint a tray shows.
        app_indicator_set_attention_icon_full(FIndicator, "media-record", Hint.c_str());
        app_indicator_set_title(FIndicator, Hint.c_str());
        FOnAir = OnAir;
        app_indicator_set_status(FIndicator, TrayStatus());
    }

    // Three checks in order: the indicator's connection flag, a live bus query, then, on X11 only,
    // the owner of the classic tray selection. On a non-X11 display with no watcher the answer is
    // false.
    bool TrayHostPresent() const override {
        if (FWatcherConnected || StatusNotifierWatcherRuns()) return true;
        // A classic tray owns the system-tray selection of the screen.
        GdkDisplay* D = gtk_widget_get_display(FWindow);
        if (!D || !GDK_IS_X11_DISPLAY(D)) return false;
        Display* X = GDK_DISPLAY_XDISPLAY(D);
        // For example, screen 0 gives "_NET_SYSTEM_TRAY_S0".
        const std::string Name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(X));
        return XGetSelectionOwner(X, XInternAtom(X, Name.c_str(), False)) != None;
    }

    void Minimize() override { gtk_window_iconify(GTK_WINDOW(FWindow)); }

    // A second call returns true without reporting OnBrowserCreated again. The host keeps its own
    // flag so that it asks only once.
    bool CreateBrowser(const std::string& DataDir, std::string& Handle) override {
        if (FWebView) return true;
        // Realizing gives the host widget a GdkWindow, whose address becomes the log's Handle ("0"
        // without one).
        gtk_widget_realize(FBrowserHost);
        GdkWindow* G = gtk_widget_get_window(FBrowserHost);
        Handle = G ? std::to_string(reinterpret_cast<uintptr_t>(G)) : "0";

        // The browser's data goes under DataDir and its cache under DataDir/cache.
        WebKitWebsiteDataManager* Data =
            webkit_website_data_manager_new("base-data-directory", DataDir.c_str(), "base-cache-directory",
                                            (DataDir + "/cache").c_str(), nullptr);
        // The context is kept for the destructor. Our reference to the data manager is dropped
        // once the context is built with it.
        FContext = webkit_web_context_new_with_website_data_manager(Data);
        g_object_unref(Data);
        FWebView = webkit_web_view_new_with_context(FContext);
        if (!FWebView) return false;
        // The view's background is the same colour as the style's, shown before any page paints.
        GdkRGBA Bg{0x0e / 255.0, 0x0c / 255.0, 0x0c / 255.0, 1.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(FWebView), &Bg);
        g_signal_connect(
            FWebView, "load-failed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* Uri, GError* E, gpointer S) -> gboolean {
                auto* W = static_cast<TGtkHostWindow*>(S);
                if (W->FEvents.OnLog)
                    W->FEvents.OnLog(std::string("WebView load failed: ") + (Uri ? Uri : "") + ": " +
                                     (E ? E->message : ""));
                return TRUE; // no error page of the browser's own
            }),
            this);
        // The page's process ending, or going over its memory limit, reaches the host as a browser
        // error, with a message for each case.
        g_signal_connect(FWebView, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason R, gpointer S) {
                             auto* W = static_cast<TGtkHostWindow*>(S);
                             if (W->FEvents.OnBrowserError)
                                 W->FEvents.OnBrowserError(
                                     R == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                         ? "o processo do navegador excedeu o limite de memoria"
                                         : "o processo do navegador terminou");
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(FBrowserHost), FWebView);
        gtk_widget_show(FWebView);
        // Reported from the main loop, after this request has returned, as
        // the host expects of a browser that is created in the background.
        std::weak_ptr<int> Alive = FAlive;
        // The pending report holds the window pointer and a weak reference. If the window is
        // destroyed first, the reference has expired and nothing is called. The destroy notify
        // frees the pair either way, and G_SOURCE_REMOVE makes it run once.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer P) -> gboolean {
                auto* A = static_cast<std::pair<TGtkHostWindow*, std::weak_ptr<int>>*>(P);
                if (!A->second.expired()) Call(A->first->FEvents.OnBrowserCreated);
                return G_SOURCE_REMOVE;
            },
            new std::pair<TGtkHostWindow*, std::weak_ptr<int>>(this, Alive),
            +[](gpointer P) { delete static_cast<std::pair<TGtkHostWindow*, std::weak_ptr<int>>*>(P); });
        return true;
    }

    // Before CreateBrowser there is no view, so nothing loads.
    void Navigate(const std::string& Url) override {
        if (FWebView) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(FWebView), Url.c_str());
    }

    // Sets the text, then shows the panel over the browser. SetFallbackText alone changes the text
    // without showing the panel.
    void ShowFallback(const std::string& Msg) override {
        SetFallbackText(Msg);
        gtk_widget_show_all(FFallback);
    }

    void SetFallbackText(const std::string& Msg) override {
        gtk_label_set_text(GTK_LABEL(FLabel), Msg.c_str());
    }

    TFilePicker& Picker() override { return *FPicker; }

  private:
    // The window pointer rides on the item as object data. The member pointer that selects the
    // event is copied to the heap as the signal's user data and freed by the closure's notify when
    // the handler goes.
    GtkWidget* AddMenuItem(const char* Caption, std::function<void()> THostWindowEvents::*Event) {
        GtkWidget* Item = gtk_menu_item_new_with_label(Caption);
        g_object_set_data(G_OBJECT(Item), "ruvia-host", this);
        g_signal_connect_data(
            Item, "activate", G_CALLBACK(+[](GtkMenuItem* I, gpointer E) {
                auto* W = static_cast<TGtkHostWindow*>(g_object_get_data(G_OBJECT(I), "ruvia-host"));
                Call(W->FEvents.*(*static_cast<std::function<void()> THostWindowEvents::**>(E)));
            }),
            new (std::function<void()> THostWindowEvents::*)(Event),
            +[](gpointer E, GClosure*) {
                delete static_cast<std::function<void()> THostWindowEvents::**>(E);
            },
            GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(FMenu), Item);
        return Item;
    }

    THostWindowEvents FEvents;
    GtkWidget* FWindow = nullptr;
    GtkWidget* FOverlay = nullptr;
    GtkWidget* FBrowserHost = nullptr;
    GtkWidget* FFallback = nullptr;
    GtkWidget* FLabel = nullptr;
    // Null until CreateBrowser, so Navigate does nothing before then.
    GtkWidget* FWebView = nullptr;
    // Owned here and released in the destructor after the window, which holds the view.
    WebKitWebContext* FContext = nullptr;
    GtkWidget* FMenu = nullptr;
    GtkWidget* FMenuOpen = nullptr;
    GtkWidget* FMenuOptions = nullptr;
    GtkWidget* FMenuQuit = nullptr;
    AppIndicator* FIndicator = nullptr;
    bool FWatcherConnected = false; // a StatusNotifier host shows the indicator
    // Starts true, so the tray's status is active as soon as SetupTray runs.
    bool FTrayShown = true;
    // Set by SetTrayState; with FTrayShown it chooses the indicator's status.
    bool FOnAir = false;

    // Asked of the session bus when it is needed: the indicator learns of a
    // watcher only some time after it started.
    static bool StatusNotifierWatcherRuns() {
        const char* Bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!Bus || !*Bus) return false; // no session bus to be started for this
        GDBusConnection* C = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!C) return false;
        gboolean Has = FALSE;
        // NameHasOwner asks the bus whether the watcher's name has an owner. The call is
        // synchronous on the UI thread with a 2000 ms timeout, and a failed call leaves Has false.
        GVariant* R = g_dbus_connection_call_sync(
            C, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (R) {
            g_variant_get(R, "(b)", &Has);
            g_variant_unref(R);
        }
        g_object_unref(C);
        return Has;
    }

    // Passive hides the icon. Attention shows the icon set by SetTrayState ("media-record"), and
    // active shows the normal icon.
    AppIndicatorStatus TrayStatus() const {
        if (!FTrayShown) return APP_INDICATOR_STATUS_PASSIVE;
        return FOnAir ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE;
    }
    std::string FIconPath;
    std::unique_ptr<TFilePicker> FPicker;
    // Only its lifetime matters: weak references taken from it tell queued callbacks whether the
    // window still exists.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
} // namespace

// C linkage and default visibility keep the name unmangled and exported, so the host finds it by
// CCreateHostWindowSymbol.
extern "C" __attribute__((visibility("default"))) THostWindow*
RidizIdazeCreateHostWindow(const THostWindowEvents* Events, std::string* Err) {
    // gtk_init_check fails when no display can be opened. Err is filled only when given, while
    // Events must point to valid events. The window is returned not yet shown.
    if (!gtk_init_check(nullptr, nullptr)) {
        if (Err) *Err = "sem tela grafica (DISPLAY)";
        return nullptr;
    }
    return new TGtkHostWindow(*Events);
}
