/** @brief The details window: one connection's state, addresses, DNS, routes, traffic graph,
 *  statistics and log, with a drop-down to choose the connection. */
#pragma once

#include "app/interface/windows/SaveFolder.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class DetailsWinGraphView;
class QAction;
class QButtonGroup;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class VPNConnectionManager;
class VPNGUIConnection;

/// The drop-down holds the details menu that the connection tree builds: each connection's item
/// carries the connection's id as its data; folders are submenus. The window shows one
/// connection, `currentConnection`, chosen by a refresh without a connection (the first active
/// one) or by the drop-down; refreshes, samples and log changes of any other connection change
/// nothing.
///
/// Thread contract: `updateDataForConnection`, `trafficRateUpdateInRate` and `logChanged` may be
/// called from any thread: they read the connection where they are called and do every widget
/// step through the main-queue hop. `currentConnection` and the shown item are read and written
/// only on the GUI thread. Everything else on the GUI thread.
class DetailsWindowController : public QWidget {
public:
    /// Asks where to save a log: the suggested file name and folder in, the chosen path out (an
    /// empty path when the user cancelled). Tests replace the panel.
    using SavePanel = std::function<QString(const QString& suggestedName, const QString& folder)>;

    static std::unique_ptr<DetailsWindowController> createWindow();
    DetailsWindowController();
    ~DetailsWindowController() override;

    /// The manager is held without ownership: the start-up hooks own it for the whole run.
    void setConnectionManager(std::weak_ptr<VPNConnectionManager> manager);
    void setSavePanel(SavePanel panel) { m_savePanel = std::move(panel); }

    /// Puts `menu` (owned by the caller, who keeps it for the window's life) into the drop-down,
    /// refreshes for the first active connection and brings the window to the front.
    void showWindowWithMenu(QMenu* menu);
    /// Full refresh. With a connection: only when it is the one the drop-down shows. Without:
    /// the first active connection (else the first) becomes the one shown.
    void updateDataForConnection(const std::shared_ptr<VPNGUIConnection>& connection);
    void trafficRateUpdateInRate(qint64 inRate, qint64 outRate,
                                 const std::shared_ptr<VPNGUIConnection>& connection);
    void logChanged(qint64 level, const QString& line,
                    const std::shared_ptr<VPNGUIConnection>& connection);
    /// A drop-down item was chosen: its connection becomes the one shown.
    void onConfigMenuChange(QAction* item);

    void showGraph();
    void showStats();
    void showLog();
    void clearLog();
    /// Saves the shown connection's log where the save panel says: written to a temporary file
    /// in that folder and renamed over the target, mode 0644; a failure is told in an alert.
    void saveLog();
    void makeWindowFront();

    /// The height of the routes field for `routeCount` routes: 14 points a line, two routes a line.
    static int routesHeightForRouteCount(qsizetype routeCount);

    // What the window shows (GUI thread; tests read it).
    std::shared_ptr<VPNGUIConnection> currentConnection() const { return m_currentConnection; }
    QString shownConnectionId() const { return m_shownId; }
    DetailsWinGraphView* graphView() const { return m_graphView; }
    QLabel* field(const QString& name) const;
    QPlainTextEdit* logTextField() const { return m_logTextField; }
    QWidget* shownView() const;

private:
    struct Texts;

    void buildWindow();
    std::shared_ptr<VPNConnectionManager> manager() const;
    void apply(const Texts& texts, const std::shared_ptr<VPNGUIConnection>& connection);
    void showItemForId(const QString& id);
    /// Shows `item`'s title in the drop-down, and goes on showing it as it changes.
    void followItem(QAction* item);
    std::shared_ptr<VPNGUIConnection> shownItemConnection() const;

    std::weak_ptr<VPNConnectionManager> m_manager;
    SavePanel m_savePanel;
    SaveFolder m_saveFolder; // where the log's save dialog starts

    // GUI thread only.
    std::shared_ptr<VPNGUIConnection> m_currentConnection;
    QString m_shownId;
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_shownItem; ///< the drop-down's item of the connection shown
    QMetaObject::Connection m_shownItemChanged;

    // Widgets, owned by the window.
    QToolButton* m_connDropDownMenu = nullptr;
    QLabel* m_statusImage = nullptr;
    QLabel* m_statusField = nullptr;
    QLabel* m_clientIPField = nullptr;
    QLabel* m_serverIPField = nullptr;
    QLabel* m_connectedTimeField = nullptr;
    QLabel* m_dnsField = nullptr;
    QLabel* m_winsField = nullptr;
    QLabel* m_routesField = nullptr;
    QLabel* m_graphAxisMax = nullptr;
    QLabel* m_graphAxisMin = nullptr;
    QLabel* m_dataRateInField = nullptr;
    QLabel* m_dataRateOutField = nullptr;
    QLabel* m_bytesInField = nullptr;
    QLabel* m_bytesOutField = nullptr;
    QLabel* m_tunTapBytesInField = nullptr;
    QLabel* m_tunTapBytesOutField = nullptr;
    QStackedWidget* m_viewArea = nullptr;
    DetailsWinGraphView* m_graphView = nullptr;
    QWidget* m_graphPage = nullptr;
    QWidget* m_statsView = nullptr;
    QWidget* m_logView = nullptr;
    QPlainTextEdit* m_logTextField = nullptr;
    QPushButton* m_graphButton = nullptr;
    QPushButton* m_statsButton = nullptr;
    QPushButton* m_logButton = nullptr;
    QButtonGroup* m_viewButtons = nullptr;
};
