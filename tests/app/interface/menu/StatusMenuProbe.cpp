// A status menu in a real X session, for the session test: the menu over the profiles of the
// data folder the environment names, reporting on standard output when its tray icon is shown
// and, each time the menu opens, the menu's visible items.
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/menu/TolvaneStatusMenu.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

void report(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString describe(const QMenu& menu) {
    QStringList items;
    for (const QAction* action : menu.actions()) {
        if (action->isVisible()) {
            items.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        }
    }
    return items.join(QLatin1Char('|'));
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    const auto manager = VPNConnectionManager::manager();
    DetailsWindowController details;
    details.setConnectionManager(manager);
    TolvaneStatusMenu menu(manager, &details,
                           {.showPreferences = {}, .quit = [] { QCoreApplication::quit(); }});
    menu.setUpMenu();
    // Reported once the menu is on screen, not when it is about to be: keys sent before its
    // window is mapped and holds the keyboard would be lost.
    QTimer menuShown;
    QObject::connect(&menuShown, &QTimer::timeout, [&] {
        const QWindow* window = menu.statusItemMenu()->windowHandle();
        if (window != nullptr && window->isExposed()) {
            menuShown.stop();
            report(QStringLiteral("MENU ") + describe(*menu.statusItemMenu()));
        }
    });
    QObject::connect(menu.statusItemMenu(), &QMenu::aboutToShow,
                     [&menuShown] { menuShown.start(10); });
    QObject::connect(menu.connectionsMenuSub(), &QMenu::aboutToShow, [&menu] {
        report(QStringLiteral("CONNECT ") + describe(*menu.connectionsMenuSub()));
    });
    // The tray host takes the icon some time after it is shown.
    QTimer waitForTray;
    QObject::connect(&waitForTray, &QTimer::timeout, [&] {
        if (QSystemTrayIcon::isSystemTrayAvailable() && menu.statusItem()->isVisible()) {
            report(QStringLiteral("TRAY READY"));
            waitForTray.stop();
        }
    });
    waitForTray.start(50);
    return QApplication::exec();
}
