// The Connections pane on a real display, for the drag-and-drop session test: the pane over the
// profiles of the data folder the environment names, in a window of its own. It reports on
// standard output where each row's name cell lies in the window ("ROW <name> <x> <y>", once the
// window is shown) and the top-level order of the tree each time it changes ("ORDER a|b|c").
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionFileOpener.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"

#include <QApplication>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

void report(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString topLevelOrder(const VPNConnectionManager& manager) {
    QStringList names;
    for (const auto& node : manager.getMenuStructure()->getSubObjects()) {
        const auto connection =
            node->isFolder() ? nullptr : manager.getConnectionById(node->getName());
        names.append(connection ? connection->getName() : node->getName());
    }
    return names.join(QLatin1Char('|'));
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    const auto manager = VPNConnectionManager::manager();
    manager->createMenuStructure(nullptr, nullptr, nullptr, nullptr);
    ConnectionFileOpener opener;
    opener.applicationDidLaunch(manager);

    QWidget window;
    window.resize(640, 480);
    PreferencesConnectionsView::Services services;
    services.manager = manager;
    services.fileOpener = &opener;
    const auto pane =
        PreferencesConnectionsView::createViewWithParentWindow(&window, std::move(services));
    auto* box = new QVBoxLayout(&window); // owned by the window
    box->addWidget(pane->view());
    window.show();
    pane->update();

    // Rows are reported once the window is on screen, and the order whenever it changes.
    QString reportedOrder;
    bool rowsReported = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!rowsReported && window.windowHandle() != nullptr &&
            window.windowHandle()->isExposed()) {
            ConnectionsOutlineView* list = pane->accountList();
            for (QTreeWidgetItemIterator it(list); *it; ++it) {
                const QRect cell = list->visualItemRect(*it);
                const QPoint centre = list->viewport()->mapTo(&window, cell.center());
                report(QStringLiteral("ROW %1 %2 %3")
                           .arg((*it)->text(ConnectionsOutlineView::kNameColumn))
                           .arg(centre.x())
                           .arg(centre.y()));
            }
            const QPoint below = list->viewport()->mapTo(
                &window, QPoint(list->viewport()->width() / 2, list->viewport()->height() - 10));
            report(QStringLiteral("EMPTY %1 %2").arg(below.x()).arg(below.y()));
            rowsReported = true;
        }
        if (const QString order = topLevelOrder(*manager); order != reportedOrder) {
            reportedOrder = order;
            report(QStringLiteral("ORDER ") + order);
        }
    });
    watch.start(50);
    return QApplication::exec();
}
