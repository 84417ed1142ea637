/** @brief The preferences window: a toolbar of three panes over one content box. */
#pragma once

#include "app/interface/preferences/PreferencesPane.h"

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>

class QActionGroup;
class QStackedWidget;

/// The toolbar selects one of three panes: Connections, General and About. Each pane is made on
/// its first visit and kept; a visit shows its view in the content box, refreshes it (`update`,
/// not for About) and sets the window's height: the height the window had when it was made for
/// Connections and About, 400 for General, always keeping the top edge in place. Only the
/// Connections pane lets the user resize or zoom the window.
///
/// The application makes one controller when the user first opens the preferences and keeps it
/// (closing the window only hides it).
///
/// Thread contract: main thread only.
class PreferencesWindowController : public QMainWindow {
public:
    /// Makes a pane; `parentWindow` is the preferences window (for sheets and alerts).
    using PaneFactory = std::function<std::unique_ptr<PreferencesPane>(QWidget* parentWindow)>;
    /// One factory per toolbar item. An empty factory leaves its pane's page blank.
    struct PaneFactories {
        PaneFactory connections;
        PaneFactory general;
        PaneFactory about;
        /// The application's own panes.
        static PaneFactories standard();
    };

    /// Toolbar item identifiers, in toolbar order (item 0, 1, 2).
    static constexpr const char* kConnectionsItem = "Connections";
    static constexpr const char* kGeneralItem = "General";
    static constexpr const char* kAboutItem = "About";
    /// The window's height while the General pane shows.
    static constexpr int kGeneralPaneHeight = 400;
    /// The window's size as laid out, before the user changes it.
    static constexpr int kLaidOutWidth = 640;
    static constexpr int kLaidOutHeight = 520;

    static std::unique_ptr<PreferencesWindowController> createWindow();
    explicit PreferencesWindowController(PaneFactories factories = PaneFactories::standard());
    ~PreferencesWindowController() override;

    /// Shows the window, brings it to the front and activates the application.
    void bringWindowToFront();

    // Toolbar actions.
    void showConnections();
    void showGeneral();
    void showAbout();

    /// Sets the window's height to `height`, keeping its top edge where it is.
    void resizeWindowHeight(int height);
    /// The connections changed: refreshes the Connections pane when it is the one shown; a pane
    /// not shown is refreshed by its next visit anyway.
    void updateConnectionsList();

    /// The identifier of the selected toolbar item.
    QString selectedItemIdentifier() const;
    /// The window's height when it was made.
    int defaultHeight() const { return m_defaultHeight; }
    /// The user may resize and zoom the window (the Connections pane shows).
    bool allowResize() const { return m_allowResize; }
    /// The pane made for `itemIdentifier`; none before its first visit.
    PreferencesPane* pane(const QString& itemIdentifier) const;

protected:
    /// Zooming is refused while the window may not be resized.
    void changeEvent(QEvent* event) override;

private:
    struct PaneSlot {
        PaneFactory factory;
        std::unique_ptr<PreferencesPane> pane;
        /// The page in the box: the pane's view, or a blank page without a factory.
        QWidget* page = nullptr;
    };

    QAction* addToolbarItem(const char* identifier, const QString& label,
                            void (PreferencesWindowController::*show)());
    /// Makes the slot's pane on its first visit and puts its page into the box.
    PreferencesPane* showPane(PaneSlot& slot);
    void setAllowResize(bool allow);
    void selectItem(const char* identifier);

    PaneSlot m_connections;
    PaneSlot m_general;
    PaneSlot m_about;
    bool m_allowResize = false;
    int m_defaultHeight = 0;
    QActionGroup* m_toolbarItems = nullptr; // owned by the window
    QStackedWidget* m_prefsView = nullptr;  // the content box; owned by the window
};
