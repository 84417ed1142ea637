/** @brief The start-up and shutdown hooks the interface layer fills: windows and status menu. */
#pragma once

#include "app/core/connections/ConnectionStartupHooks.h"

#include <memory>
#include <vector>

class DetailsWindowController;
class ServerAuthWindowController;
class PreferencesWindowController;
class TolvaneStatusMenu;
class UpdateUserPassWindowController;

/// Extends the connection manager's steps: the details window is made early in start-up, the
/// status menu once the manager exists; the manager's reports of log lines, traffic samples and
/// state changes reach the details window. At quit the status item leaves the tray and the
/// windows close.
///
/// Thread contract: main thread only, except `authoriseServer` (worker threads only).
class InterfaceStartupHooks : public ConnectionStartupHooks {
public:
    InterfaceStartupHooks();
    ~InterfaceStartupHooks() override;

    void createDetailsWindow() override;
    void createConnectionManager() override;
    void setUpMenu() override;
    /// The status item's icons are loaded again; it shows them at the next refresh.
    void loadMenuIcons() override;
    /// The status menu (its icon, lines and controls) and the preferences' connection list.
    void refreshGUI() override;
    void removeStatusItem() override;
    void closeWindows() override;
    /// The update prompt, made on first use and kept.
    void askForUpdateCredentials(const std::shared_ptr<VPPConnectionUpdate>& client) override;
    /// Shows a server authorisation window of its own for each question (worker threads).
    bool authoriseServer(const QString& server, int webPort) override;

    DetailsWindowController* detailsWindow() const { return m_detailsWindow.get(); }
    TolvaneStatusMenu* statusMenu() const { return m_statusMenu.get(); }
    /// Made the first time "Preferences..." is chosen.
    PreferencesWindowController* preferencesWindow() const { return m_preferencesWindow.get(); }

private:
    void showPreferences();
    /// Connections were deleted in the preferences: the details window shows another one, or
    /// closes when none is left.
    void updateDetailsOnDelete();

    // The menu goes before the window it points at.
    std::unique_ptr<DetailsWindowController> m_detailsWindow;
    std::unique_ptr<PreferencesWindowController> m_preferencesWindow;
    std::unique_ptr<TolvaneStatusMenu> m_statusMenu;
    std::unique_ptr<UpdateUserPassWindowController> m_updatePrompt;
    // Open questions; an answered one goes when the next is asked or the hooks go (main thread).
    std::vector<std::unique_ptr<ServerAuthWindowController>> m_serverAuthWindows;
};
