/*
 * Creates the interface's windows and the status menu and routes the connection manager's signals
 * to the details window. The steps depend on each other: createConnectionManager wires signals
 * only to a details window that already exists, and setUpMenu hands both the manager and that
 * window to the menu. Preferences and the update prompt are made when first asked for, and the
 * refresh and close hooks test each pointer, so they may run before a window exists. Server
 * questions come from worker threads, which hop to the main thread for the window and then block
 * until it is answered.
 */
#include "app/interface/menu/InterfaceStartupHooks.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFMainQueue.h"
#include "app/core/updates/VPPConnectionUpdate.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/menu/TolvaneStatusMenu.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/PreferencesWindowController.h"
#include "app/interface/prompts/UpdateUserPassWindowController.h"
#include "app/interface/serverauth/ServerAuthWindowController.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QGuiApplication>

namespace {

/// The product's name where the user settings name none.
const QString kApplicationName = QStringLiteral("Ravelock Pathmoor");

} // namespace

InterfaceStartupHooks::InterfaceStartupHooks() {
    // Windows and alerts are titled with the application's name, never the program file's.
    const QString name =
        QFPreferences::userPreferences()->stringForKey(QStringLiteral("ClientName"));
    QGuiApplication::setApplicationDisplayName(name.isEmpty() ? kApplicationName : name);
}

InterfaceStartupHooks::~InterfaceStartupHooks() {
    // The menu goes first because its callbacks capture this object and it holds the details
    // window's pointer; without these resets the members would be destroyed in reverse order of
    // declaration, server questions first.
    m_statusMenu.reset();
    m_detailsWindow.reset();
    m_preferencesWindow.reset();
    m_updatePrompt.reset();
    m_serverAuthWindows.clear();
}

void InterfaceStartupHooks::createDetailsWindow() {
    m_detailsWindow = DetailsWindowController::createWindow();
}

void InterfaceStartupHooks::createConnectionManager() {
    ConnectionStartupHooks::createConnectionManager();
    const auto manager = connectionManager();
    // With either one missing no signal is connected, so a details window made after this step
    // would receive no reports.
    if (!manager || !m_detailsWindow) {
        return;
    }
    m_detailsWindow->setConnectionManager(manager);
    // The manager emits on the main thread; the window ignores what is not the connection shown.
    DetailsWindowController* window = m_detailsWindow.get();
    // The lambdas are stored with the manager's own connections, so capturing a shared pointer
    // would make the manager keep itself alive; each signal locks the weak one instead.
    const std::weak_ptr<VPNConnectionManager> weak = manager;
    // Naming the window as context makes Qt drop the connection when the window is destroyed,
    // which keeps the captured raw pointer from being used afterwards.
    QObject::connect(manager.get(), &VPNConnectionManager::connectionLogChanged, window,
                     [window, weak](const QString& id, qint64 level, const QString& line) {
                         if (const auto held = weak.lock()) {
                             window->logChanged(level, line, held->getConnectionById(id));
                         }
                     });
    QObject::connect(manager.get(), &VPNConnectionManager::connectionTrafficUpdated, window,
                     [window, weak](const QString& id, qint64 inRate, qint64 outRate) {
                         if (const auto held = weak.lock()) {
                             window->trafficRateUpdateInRate(inRate, outRate,
                                                             held->getConnectionById(id));
                         }
                     });
    QObject::connect(manager.get(), &VPNConnectionManager::connectionStateChanged, window,
                     [window, weak](const QString& id, qint64) {
                         if (const auto held = weak.lock()) {
                             // An id that is no longer known is skipped, since
                             // updateDetailsOnDelete passes null to the same method to have
                             // another connection shown.
                             if (const auto connection = held->getConnectionById(id)) {
                                 window->updateDataForConnection(connection);
                             }
                         }
                     });
}

void InterfaceStartupHooks::setUpMenu() {
    TolvaneStatusMenu::Actions actions;
    actions.quit = [] {
        if (const auto delegate = TolvaneAppDelegate::shared()) {
            delegate->terminate();
        }
    };
    actions.showPreferences = [this] { showPreferences(); };
    m_statusMenu = std::make_unique<TolvaneStatusMenu>(connectionManager(), m_detailsWindow.get(),
                                                       std::move(actions));
    m_statusMenu->setUpMenu();
}

void InterfaceStartupHooks::showPreferences() {
    if (!m_preferencesWindow) {
        auto factories = PreferencesWindowController::PaneFactories::standard();
        // Runs when the pane is made, so manager, file opener and folder icon are those of that
        // moment; without a status menu the icon keeps its default value.
        factories.connections = [this](QWidget* parentWindow) -> std::unique_ptr<PreferencesPane> {
            PreferencesConnectionsView::Services services;
            services.manager = connectionManager();
            services.fileOpener = &fileOpener();
            if (m_statusMenu) {
                services.folderIcon = m_statusMenu->icons().folderMenuIconLarge();
            }
            services.connectionsDeleted = [this] { updateDetailsOnDelete(); };
            return PreferencesConnectionsView::createViewWithParentWindow(parentWindow,
                                                                          std::move(services));
        };
        m_preferencesWindow = std::make_unique<PreferencesWindowController>(std::move(factories));
    }
    m_preferencesWindow->bringWindowToFront();
    // Every opening starts on the Connections pane, whichever pane was left shown.
    m_preferencesWindow->showConnections();
}

void InterfaceStartupHooks::updateDetailsOnDelete() {
    const auto manager = connectionManager();
    if (!m_detailsWindow || !manager) {
        return;
    }
    // Deleting two of three connections leaves a count of 1 and passes null; deleting the last
    // leaves 0 and closes the window.
    if (manager->connectionCount() != 0) {
        m_detailsWindow->updateDataForConnection(nullptr);
    } else {
        m_detailsWindow->close();
    }
}

void InterfaceStartupHooks::loadMenuIcons() {
    if (m_statusMenu) {
        m_statusMenu->loadMenuIcons();
    }
}

void InterfaceStartupHooks::refreshGUI() {
    if (m_statusMenu) {
        m_statusMenu->refreshGUI();
    }
    if (m_preferencesWindow) {
        m_preferencesWindow->updateConnectionsList();
    }
}

void InterfaceStartupHooks::removeStatusItem() {
    if (m_statusMenu) {
        m_statusMenu->removeStatusItem();
    }
}

void InterfaceStartupHooks::closeWindows() {
    if (m_detailsWindow) {
        m_detailsWindow->close();
    }
    if (m_preferencesWindow) {
        m_preferencesWindow->close();
    }
    if (m_updatePrompt) {
        m_updatePrompt->close();
    }
    // An open question is answered as denied.
    for (const auto& window : m_serverAuthWindows) {
        window->close();
    }
}

void InterfaceStartupHooks::askForUpdateCredentials(
    const std::shared_ptr<VPPConnectionUpdate>& client) {
    if (!m_updatePrompt) {
        m_updatePrompt = UpdateUserPassWindowController::createWindow();
    }
    m_updatePrompt->setDelegate(std::static_pointer_cast<CredentialPromptDelegate>(client));
    m_updatePrompt->showWindow();
}

bool InterfaceStartupHooks::authoriseServer(const QString& server, int webPort) {
    // The worker keeps the wait alive; the window holds it weakly.
    const auto wait = std::make_shared<ServerAuthWaitCondition>();
    // performSync returns only after the block has run, so capturing locals by reference holds,
    // and the window list is touched on the main thread alone. Called from the main thread, the
    // wait below would block the very thread that has to deliver the answer.
    QFMainQueue::performSync([&] {
        std::erase_if(m_serverAuthWindows, [](const auto& window) { return !window->isVisible(); });
        auto window = ServerAuthWindowController::createWindow();
        window->setServer(server, webPort, wait);
        window->showWindow();
        m_serverAuthWindows.push_back(std::move(window));
    });
    std::unique_lock lock(wait->lock);
    // The predicate is tested before sleeping, so an answer given before this line is not missed,
    // and again after each wake-up. Two entries are required because the verdict is read from
    // index 1; a response of one entry keeps the worker waiting.
    wait->condition.wait(lock, [&] { return wait->response.size() >= 2; });
    return wait->response.at(1).toBool();
}
