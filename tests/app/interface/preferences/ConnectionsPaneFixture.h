/** @brief A Connections pane over a stored tree in a data folder of the test's own: connections
 *  and folders made on disk and in the manager's tree, the pane on a window of the test's, and
 *  the file opener the application would hand it. */
#pragma once

#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionFileOpener.h"
#include "app/core/menu/MenuObject.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"
#include "tests/app/core/import/ImportTestFixture.h"

#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <QWidget>

class ConnectionsPaneFixture : public ImportTestFixture {
protected:
    void SetUp() override {
        ImportTestFixture::SetUp();
        m_tree = m_manager->createMenuStructure(nullptr, nullptr, nullptr, nullptr);
        m_opener.applicationDidLaunch(m_manager);
        m_window = std::make_unique<QWidget>();
        m_window->resize(640, 480);
    }
    void TearDown() override {
        m_pane.reset();
        m_window.reset();
        m_tree.reset();
        ImportTestFixture::TearDown();
    }

    /// Makes the pane (after the tree is laid out) and shows it.
    void makePane() {
        PreferencesConnectionsView::Services services;
        services.manager = m_manager;
        services.fileOpener = &m_opener;
        services.connectionsDeleted = [this] { ++m_deletedReports; };
        m_pane = PreferencesConnectionsView::createViewWithParentWindow(m_window.get(),
                                                                        std::move(services));
        // The window's box holds the view, as the preferences window's does.
        auto* box = new QVBoxLayout(m_window.get());
        box->addWidget(m_pane->view());
        m_window->show();
        m_pane->update();
    }

    /// A stored vendor profile named `name` with the next free id, in `folder` (none: the root).
    std::shared_ptr<MenuObject> addConnection(const QString& name,
                                              const std::shared_ptr<MenuObject>& folder = nullptr,
                                              QString id = QString()) {
        if (id.isEmpty()) {
            id = m_manager->generateNewId();
        }
        QDir().mkpath(m_profiles + QLatin1Char('/') + id);
        QFile profile(m_profiles + QLatin1Char('/') + id + QStringLiteral("/config.conf"));
        EXPECT_TRUE(profile.open(QIODevice::WriteOnly));
        profile.write("#tolvane protocol ostrellessl\n#tolvane name " + name.toUtf8() +
                      "\nremote 192.0.2.10\n");
        profile.close();
        EXPECT_TRUE(
            m_manager->createConnectionWithId(id, QStringLiteral("ostrellessl"), -1, folder));
        return (folder ? folder : m_tree)->getSubObjects().last();
    }
    std::shared_ptr<MenuObject> addFolder(const QString& name,
                                          const std::shared_ptr<MenuObject>& parent = nullptr) {
        auto folder = MenuObject::objectWithName(name, MenuObject::kFolderType);
        (parent ? parent : m_tree)->insertObject(folder);
        m_manager->saveMenuStructure();
        return folder;
    }

    QTreeWidgetItem* rowFor(const std::shared_ptr<MenuObject>& node) const {
        for (QTreeWidgetItemIterator it(m_pane->accountList()); *it; ++it) {
            if ((*it)->data(0, ConnectionsOutlineView::kObjectIdRole).toLongLong() ==
                node->getObjectId()) {
                return *it;
            }
        }
        return nullptr;
    }
    /// Selects exactly `nodes` (their folders opened, as the user would have to).
    void select(const QList<std::shared_ptr<MenuObject>>& nodes) {
        m_pane->accountList()->expandAll();
        m_pane->accountList()->clearSelection();
        for (const auto& node : nodes) {
            QTreeWidgetItem* row = rowFor(node);
            ASSERT_NE(row, nullptr);
            row->setSelected(true);
        }
    }
    /// The names of `parent`'s children (folder titles, connection display names).
    QStringList childNames(const std::shared_ptr<MenuObject>& parent = nullptr) const {
        QStringList names;
        for (const auto& child : (parent ? parent : m_tree)->getSubObjects()) {
            const auto connection =
                child->isFolder() ? nullptr : m_manager->getConnectionById(child->getName());
            names.append(connection ? connection->getName() : child->getName());
        }
        return names;
    }
    /// The stored order's top-level names (ids for connections).
    QStringList storedOrder() const {
        QStringList names;
        const QVariantList order = QFPreferences::userPreferences()
                                       ->arrayForKey(QStringLiteral("ConnectionOrder"))
                                       .value_or(QVariantList());
        for (const QVariant& item : order) {
            names.append(item.toMap().value(QStringLiteral("name")).toString());
        }
        return names;
    }

    std::shared_ptr<MenuObject> m_tree;
    ConnectionFileOpener m_opener;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<PreferencesConnectionsView> m_pane;
    int m_deletedReports = 0;
};
