/*
 * Shows one VPN connection's state, addresses, routes, traffic and log, and lets the user switch
 * between connections and save or clear the log. A full refresh collects its texts in
 * updateDataForConnection() and hands them to apply(); traffic and log updates take shorter paths
 * of their own. Widgets are written inside QFMainQueue::performSync() there, while the connection
 * is queried outside it. Two members decide what is shown: m_shownId names the chosen menu item
 * and filters full refreshes, and m_currentConnection filters traffic and log updates. Both are
 * set when a connection is chosen or picked.
 */
#include "app/interface/details/DetailsWindowController.h"

#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFMainQueue.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/details/DetailsWinGraphView.h"
#include "app/interface/menu/TolvaneMenuIcons.h"
#include "app/interface/prompts/AlertOwner.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kNotAvailable = QStringLiteral("N/A");
// Height of one line of the routes field; routesHeightForRouteCount() returns multiples of it.
constexpr int kRouteLineHeight = 14;

QString orNotAvailable(const QString& text) {
    return text.isEmpty() ? kNotAvailable : text;
}

QString rateText(const QString& directionKey, double bytesPerSecond) {
    return QStringLiteral("%1: %2").arg(QFLocalizedStrings::text(directionKey),
                                        QFUtilities::formatByteRate(bytesPerSecond));
}

QList<double> asSamples(const QList<qint64>& rates) {
    QList<double> samples;
    samples.reserve(rates.size());
    for (const qint64 rate : rates) {
        samples.append(static_cast<double>(rate));
    }
    return samples;
}

// Only an OstrelleVPNGUIConnection can list its routes here. For any other connection the list is
// empty and the field reads "N/A".
QList<QFIPNetwork> routesOf(const VPNGUIConnection& connection) {
    const auto* vendor = dynamic_cast<const OstrelleVPNGUIConnection*>(&connection);
    return vendor != nullptr ? vendor->getIPv4Routes() : QList<QFIPNetwork>();
}

// Searches depth first through the submenus. An action that opens a submenu is never the result
// itself, and an empty id matches nothing, so items without an id are not found by accident.
QAction* itemWithId(const QMenu& menu, const QString& id) {
    for (QAction* action : menu.actions()) {
        if (action->menu() != nullptr) {
            if (QAction* found = itemWithId(*action->menu(), id)) {
                return found;
            }
        } else if (!id.isEmpty() && action->data().toString() == id) {
            return action;
        }
    }
    return nullptr;
}

// The object name is more than a label for styling: field() finds these labels by it, so a renamed
// field is no longer found under its old name.
QLabel* makeField(QWidget* parent, const QString& name) {
    auto* label = new QLabel(kNotAvailable, parent); // owned by its parent widget
    label->setObjectName(name);
    // Addresses, routes and servers as the server sent them: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

/// A dialog of `window`'s own, as a sheet is: above it (the window may stay in front of all
/// others), and holding only that window while it is open.
QString defaultSavePanel(QWidget* window, const QString& suggestedName, const QString& folder) {
    QFileDialog dialog(window);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("Text (*.txt)"));
    dialog.setDirectory(folder);
    dialog.selectFile(suggestedName);
    // exec() runs its own event loop, so updates go on reaching the window while the panel is
    // open. An empty result tells saveLog() that the user cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

} // namespace

/// What a refresh shows, made where the refresh was called.
struct DetailsWindowController::Texts {
    QString state;
    qint64 stateNumber = VPNGUIConnection::Disconnected;
    QString time;
    QString client;
    QString server;
    QString dns;
    QString wins;
    QString routes;
    // A disconnected refresh leaves this default, so the field shrinks back to one line for its
    // "N/A".
    int routesHeight = kRouteLineHeight;
    QString rateIn;
    QString rateOut;
    QString bytesIn;
    QString bytesOut;
    // Left empty for a disconnected connection, where apply() resets the graph instead of reading
    // them.
    QList<double> samplesIn;
    QList<double> samplesOut;
};

std::unique_ptr<DetailsWindowController> DetailsWindowController::createWindow() {
    return std::make_unique<DetailsWindowController>();
}

// The save panel is held as a function, so saveLog() does not depend on a particular dialog.
// buildWindow() has to come before showGraph(), which uses the stacked pages and buttons made
// there.
DetailsWindowController::DetailsWindowController()
    : QWidget(nullptr, Qt::Window),
      m_savePanel([this](const QString& suggestedName, const QString& folder) {
          return defaultSavePanel(this, suggestedName, folder);
      }) {
    setObjectName(QStringLiteral("DetailsWindow"));
    setWindowTitle(QStringLiteral("Ravelock Pathmoor"));
    buildWindow();
    showGraph();
}

DetailsWindowController::~DetailsWindowController() = default;

void DetailsWindowController::buildWindow() {
    // Every widget below is owned by this window through its parent.
    auto* layout = new QVBoxLayout(this);

    m_connDropDownMenu = new QToolButton(this);
    m_connDropDownMenu->setObjectName(QStringLiteral("connDropDownMenu"));
    // The button has no action of its own, so a click opens the menu at once.
    m_connDropDownMenu->setPopupMode(QToolButton::InstantPopup);
    m_connDropDownMenu->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_connDropDownMenu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(m_connDropDownMenu);

    auto* form = new QFormLayout();
    auto* stateRow = new QHBoxLayout();
    m_statusImage = new QLabel(this);
    m_statusImage->setObjectName(QStringLiteral("statusImage"));
    m_statusField = makeField(this, QStringLiteral("statusField"));
    stateRow->addWidget(m_statusImage);
    stateRow->addWidget(m_statusField, 1);
    form->addRow(QFLocalizedStrings::text(QStringLiteral("Status:")), stateRow);
    m_clientIPField = makeField(this, QStringLiteral("clientIPField"));
    form->addRow(QFLocalizedStrings::text(QStringLiteral("Client IP:")), m_clientIPField);
    m_serverIPField = makeField(this, QStringLiteral("serverIPField"));
    form->addRow(QFLocalizedStrings::text(QStringLiteral("Server IP:")), m_serverIPField);
    m_connectedTimeField = makeField(this, QStringLiteral("connectedTimeField"));
    form->addRow(QFLocalizedStrings::text(QStringLiteral("Time Connected:")), m_connectedTimeField);
    m_dnsField = makeField(this, QStringLiteral("dnsField"));
    m_dnsField->setWordWrap(true);
    form->addRow(QFLocalizedStrings::text(QStringLiteral("DNS Servers:")), m_dnsField);
    m_winsField = makeField(this, QStringLiteral("winsField"));
    m_winsField->setWordWrap(true);
    form->addRow(QFLocalizedStrings::text(QStringLiteral("WINS Servers:")), m_winsField);
    m_routesField = makeField(this, QStringLiteral("routesField"));
    m_routesField->setWordWrap(true);
    m_routesField->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // One line until the first refresh; apply() then sets the height that the routes need.
    m_routesField->setFixedHeight(kRouteLineHeight);
    form->addRow(QFLocalizedStrings::text(QStringLiteral("Routes:")), m_routesField);
    layout->addLayout(form);

    auto* buttonBar = new QHBoxLayout();
    m_viewButtons = new QButtonGroup(this);
    // Checking one button unchecks the other two, so each show method only has to check its own.
    m_viewButtons->setExclusive(true);
    const auto addButton = [&](const QString& name, const QString& title) {
        auto* button = new QPushButton(QFLocalizedStrings::text(title), this);
        button->setObjectName(name);
        button->setCheckable(true);
        m_viewButtons->addButton(button);
        buttonBar->addWidget(button);
        return button;
    };
    m_graphButton = addButton(QStringLiteral("graphButton"), QStringLiteral("Graph"));
    m_statsButton = addButton(QStringLiteral("statsButton"), QStringLiteral("Statistics"));
    m_logButton = addButton(QStringLiteral("logButton"), QStringLiteral("Log"));
    // Connected to clicked, which setChecked() does not emit, so the show methods can check their
    // button without being called again.
    connect(m_graphButton, &QPushButton::clicked, this, &DetailsWindowController::showGraph);
    connect(m_statsButton, &QPushButton::clicked, this, &DetailsWindowController::showStats);
    connect(m_logButton, &QPushButton::clicked, this, &DetailsWindowController::showLog);
    layout->addLayout(buttonBar);

    m_viewArea = new QStackedWidget(this);
    m_viewArea->setObjectName(QStringLiteral("viewArea"));
    layout->addWidget(m_viewArea, 1);

    m_graphPage = new QWidget(m_viewArea);
    auto* graphLayout = new QVBoxLayout(m_graphPage);
    // The axis labels live on the page around the graph, not in the graph view, which only
    // supplies the maximum they are made from.
    m_graphAxisMax = makeField(m_graphPage, QStringLiteral("graphAxisMax"));
    m_graphView = new DetailsWinGraphView(m_graphPage);
    m_graphView->setObjectName(QStringLiteral("graphView"));
    m_graphView->setMinimumSize(360, 150);
    m_graphAxisMin = makeField(m_graphPage, QStringLiteral("graphAxisMin"));
    m_graphView->setLegendCaptions(QFLocalizedStrings::text(QStringLiteral("In")),
                                   QFLocalizedStrings::text(QStringLiteral("Out")));
    graphLayout->addWidget(m_graphAxisMax);
    graphLayout->addWidget(m_graphView, 1);
    graphLayout->addWidget(m_graphAxisMin);
    m_viewArea->addWidget(m_graphPage);

    m_statsView = new QWidget(m_viewArea);
    auto* statsForm = new QFormLayout(m_statsView);
    m_dataRateInField = makeField(m_statsView, QStringLiteral("dataRateInField"));
    m_dataRateOutField = makeField(m_statsView, QStringLiteral("dataRateOutField"));
    m_bytesInField = makeField(m_statsView, QStringLiteral("bytesInField"));
    m_bytesOutField = makeField(m_statsView, QStringLiteral("bytesOutField"));
    m_tunTapBytesInField = makeField(m_statsView, QStringLiteral("tunTapBytesInField"));
    m_tunTapBytesOutField = makeField(m_statsView, QStringLiteral("tunTapBytesOutField"));
    statsForm->addRow(QFLocalizedStrings::text(QStringLiteral("Data Rate:")), m_dataRateInField);
    statsForm->addRow(QString(), m_dataRateOutField);
    statsForm->addRow(QFLocalizedStrings::text(QStringLiteral("Bytes In:")), m_bytesInField);
    statsForm->addRow(QFLocalizedStrings::text(QStringLiteral("Bytes Out:")), m_bytesOutField);
    statsForm->addRow(QFLocalizedStrings::text(QStringLiteral("Tunnel Bytes In:")),
                      m_tunTapBytesInField);
    statsForm->addRow(QFLocalizedStrings::text(QStringLiteral("Tunnel Bytes Out:")),
                      m_tunTapBytesOutField);
    m_viewArea->addWidget(m_statsView);

    m_logView = new QWidget(m_viewArea);
    auto* logLayout = new QVBoxLayout(m_logView);
    m_logTextField = new QPlainTextEdit(m_logView);
    m_logTextField->setObjectName(QStringLiteral("logTextField"));
    m_logTextField->setReadOnly(true);
    // Lines wrap at the window's edge, between words where they can, anywhere in a word longer
    // than a line (a token, a certificate's digest): nothing is cut off to the right.
    m_logTextField->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_logTextField->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QFont logFont(QStringLiteral("Monospace"), 10);
    // Where no font family of that name is installed, the hint makes Qt choose another one with
    // fixed-width characters.
    logFont.setStyleHint(QFont::Monospace);
    m_logTextField->setFont(logFont);
    auto* logButtons = new QHBoxLayout();
    auto* clearButton =
        new QPushButton(QFLocalizedStrings::text(QStringLiteral("Clear")), m_logView);
    clearButton->setObjectName(QStringLiteral("clearLogButton"));
    auto* saveButton =
        new QPushButton(QFLocalizedStrings::text(QStringLiteral("Save...")), m_logView);
    saveButton->setObjectName(QStringLiteral("saveLogButton"));
    connect(clearButton, &QPushButton::clicked, this, &DetailsWindowController::clearLog);
    connect(saveButton, &QPushButton::clicked, this, &DetailsWindowController::saveLog);
    logButtons->addStretch(1);
    logButtons->addWidget(clearButton);
    logButtons->addWidget(saveButton);
    logLayout->addWidget(m_logTextField, 1);
    logLayout->addLayout(logButtons);
    m_viewArea->addWidget(m_logView);

    // A window of fixed size, as its layout rule places the lower area from the routes' height;
    // the window manager then offers no resizing (and draws no resize handle).
    setFixedSize(460, 560);
}

// Held weakly: this window does not keep the manager alive, so each use has to go through
// manager().
void DetailsWindowController::setConnectionManager(std::weak_ptr<VPNConnectionManager> manager) {
    m_manager = std::move(manager);
}

// The returned pointer keeps the manager alive while the caller works with it. It is null once the
// manager is gone or before one is set, and the callers check for that.
std::shared_ptr<VPNConnectionManager> DetailsWindowController::manager() const {
    return m_manager.lock();
}

QLabel* DetailsWindowController::field(const QString& name) const {
    return findChild<QLabel*>(name);
}

// The graph sits on a page with its axis labels. Callers get the graph view itself in that case,
// and the page for the other two.
QWidget* DetailsWindowController::shownView() const {
    QWidget* shown = m_viewArea->currentWidget();
    return shown == m_graphPage ? m_graphView : shown;
}

// Counts two routes to a line, rounded up: 1 or 2 routes give 14, 3 give 28 and 5 give 42. No
// routes still take one line, for the "N/A".
int DetailsWindowController::routesHeightForRouteCount(qsizetype routeCount) {
    if (routeCount <= 0) {
        return kRouteLineHeight;
    }
    return static_cast<int>((routeCount + 1) / 2) * kRouteLineHeight;
}

// Showing.

void DetailsWindowController::showWindowWithMenu(QMenu* menu) {
    // The menu is stored before the refresh, because showItemForId() searches it for the
    // connection that the refresh picks.
    m_menu = menu;
    m_connDropDownMenu->setMenu(menu);
    show();
    // Null asks for the first active connection. With none active the refresh returns early and
    // the window keeps what it showed before.
    updateDataForConnection(nullptr);
    makeWindowFront();
}

// Reads the preference at each call, so a changed setting takes effect the next time the window is
// brought to the front.
void DetailsWindowController::makeWindowFront() {
    const bool onTop = QFPreferences::userPreferences()->boolForKey(QStringLiteral("DetailsOnTop"));
    // Changing a window flag hides a visible window in Qt. The flag is therefore touched only when
    // it differs, and show() has to follow.
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
        setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    }
    show();
    raise();
    activateWindow();
}

void DetailsWindowController::showGraph() {
    m_viewArea->setCurrentWidget(m_graphPage);
    // A click has already checked the button, but the constructor also calls this method, without
    // a click.
    m_graphButton->setChecked(true);
}

void DetailsWindowController::showStats() {
    m_viewArea->setCurrentWidget(m_statsView);
    m_statsButton->setChecked(true);
}

void DetailsWindowController::showLog() {
    m_viewArea->setCurrentWidget(m_logView);
    // An empty document still counts one character, its final paragraph separator, so more than 1
    // means that there is text. The log opens at its end, where the newest text stands.
    if (m_logTextField->document()->characterCount() > 1) {
        QScrollBar* scroller = m_logTextField->verticalScrollBar();
        scroller->setValue(scroller->maximum());
    }
    m_logButton->setChecked(true);
}

void DetailsWindowController::showItemForId(const QString& id) {
    // Kept even when the menu has no such item: refreshes and the log buttons go by the id, and
    // only the button's title needs the item.
    m_shownId = id;
    followItem(m_menu ? itemWithId(*m_menu, id) : nullptr);
}

void DetailsWindowController::followItem(QAction* item) {
    // The previous item is let go first. Otherwise a change to it would still set the button's
    // title after another connection was chosen.
    QObject::disconnect(m_shownItemChanged);
    m_shownItem = item;
    // Without an item the title is emptied, so it does not go on naming the previous connection.
    m_connDropDownMenu->setText(item != nullptr ? item->text() : QString());
    if (item != nullptr) {
        // The tree retitles the item when its connection is renamed.
        m_shownItemChanged = connect(item, &QAction::changed, this, [this] {
            // Tested again at the time of the signal, and the text is read from the item then, so
            // the title follows its current state.
            if (m_shownItem) {
                m_connDropDownMenu->setText(m_shownItem->text());
            }
        });
    }
}

// Choosing a connection.

void DetailsWindowController::onConfigMenuChange(QAction* item) {
    // An item that carries no id names no connection, so choosing it leaves the window as it is.
    if (item == nullptr || item->data().toString().isEmpty()) {
        return;
    }
    const QString id = item->data().toString();
    // Set before the refresh at the end, which drops a connection whose id differs from m_shownId.
    m_shownId = id;
    followItem(item);
    const auto held = manager();
    m_currentConnection = held ? held->getConnectionById(id) : nullptr;
    // A connection that is gone leaves no current one: the refresh picks the first active.
    updateDataForConnection(m_currentConnection);
}

// Refreshing.

void DetailsWindowController::updateDataForConnection(
    const std::shared_ptr<VPNGUIConnection>& connection) {
    // With a connection given, this refreshes only if it is the one chosen in the menu, so callers
    // can report changes of any connection. With null it chooses the first active connection
    // itself and makes it the shown one.
    const auto held = manager();
    std::shared_ptr<VPNGUIConnection> shown = connection;
    if (shown) {
        const QString id = held ? held->getIdForConnection(*shown) : QString();
        bool isShown = false;
        // The lambdas here capture locals by reference and their results are used right after, so
        // they rely on performSync() returning only when they have run. m_shownId is read inside,
        // on the same queue as the widget writes.
        QFMainQueue::performSync([&] { isShown = !id.isEmpty() && id == m_shownId; });
        if (!isShown) {
            return;
        }
    } else {
        shown = held ? held->getFirstActiveConnection() : nullptr;
        // Nothing is active, so nothing is overwritten: the last shown values stay.
        if (!shown) {
            return;
        }
        const QString id = held->getIdForConnection(*shown);
        QFMainQueue::performSync([&] {
            // Both are set together, so the log update at the end of this refresh and later
            // traffic updates accept the new connection.
            m_currentConnection = shown;
            showItemForId(id);
        });
    }

    Texts texts;
    texts.stateNumber = shown->getState();
    texts.state = orNotAvailable(shown->getStateString());
    // A full refresh starts the rates at zero; trafficRateUpdateInRate() writes the measured ones.
    texts.rateIn = rateText(QStringLiteral("In"), 0);
    texts.rateOut = rateText(QStringLiteral("Out"), 0);
    // A disconnected connection is not asked for addresses, totals or routes. Its fields are set
    // to fixed texts, so values from an earlier session do not remain.
    if (texts.stateNumber == VPNGUIConnection::Disconnected) {
        texts.time = texts.client = texts.server = texts.dns = texts.wins = texts.routes =
            kNotAvailable;
        texts.bytesIn = texts.bytesOut = QFUtilities::formatByteCount(0);
    } else {
        texts.time = orNotAvailable(shown->getTimeConnectedString());
        const auto client = shown->getIPv4Address();
        // The address can be missing while a connection is not yet complete, as this branch covers
        // every state other than Disconnected.
        texts.client = client ? client->address() : kNotAvailable;
        const auto server = shown->getServerExternalIPv4Address();
        texts.server = server ? server->address() : kNotAvailable;
        const VPNGUIConnection::TrafficPair totals = shown->getTrafficTotals();
        texts.bytesIn = QFUtilities::formatByteCount(static_cast<double>(totals.in));
        texts.bytesOut = QFUtilities::formatByteCount(static_cast<double>(totals.out));
        texts.dns = orNotAvailable(shown->getDNSServers().join(QStringLiteral(", ")));
        texts.wins = orNotAvailable(shown->getWINSServers().join(QStringLiteral(", ")));
        const QList<QFIPNetwork> routes = routesOf(*shown);
        QStringList routeTexts;
        for (const QFIPNetwork& route : routes) {
            routeTexts.append(route.shortAddressAndMask());
        }
        texts.routes = orNotAvailable(routeTexts.join(QStringLiteral(", ")));
        // Taken from the number of routes, not from the joined text, so an empty list gives one
        // line.
        texts.routesHeight = routesHeightForRouteCount(routes.size());
        const auto [inRates, outRates] = shown->getTrafficRateList();
        texts.samplesIn = asSamples(inRates);
        texts.samplesOut = asSamples(outRates);
    }
    // One call applies the whole set, so the fields of one refresh appear together.
    QFMainQueue::performSync([&] { apply(texts, shown); });
    // The log is refreshed along with the fields. The first two arguments are not read by
    // logChanged(), which fetches the full log from the connection.
    logChanged(0, QString(), shown);
}

void DetailsWindowController::apply(const Texts& texts,
                                    const std::shared_ptr<VPNGUIConnection>& connection) {
    // The state arrives as a lookup key and is translated here; the other texts are ready to show.
    m_statusField->setText(QFLocalizedStrings::text(texts.state));
    m_statusImage->setPixmap(TolvaneMenuIcons::stateImageForName(
        TolvaneMenuIcons::stateImageNameForState(connection->getState())));
    m_connectedTimeField->setText(texts.time);
    m_clientIPField->setText(texts.client);
    m_serverIPField->setText(texts.server);
    m_dnsField->setText(texts.dns);
    m_winsField->setText(texts.wins);
    m_dataRateInField->setText(texts.rateIn);
    m_dataRateOutField->setText(texts.rateOut);
    // Blank until the next traffic update, which works out the scale and writes both labels.
    m_graphAxisMax->setText(QString());
    m_graphAxisMin->setText(QString());
    m_bytesInField->setText(texts.bytesIn);
    m_bytesOutField->setText(texts.bytesOut);
    m_tunTapBytesInField->setText(texts.bytesIn);
    m_tunTapBytesOutField->setText(texts.bytesOut);
    // Decided by the state read when the texts were made, so it matches the branch that filled, or
    // left empty, the sample lists.
    if (texts.stateNumber == VPNGUIConnection::Disconnected) {
        m_graphView->resetTrafficGraph();
    } else {
        m_graphView->setInArray(texts.samplesIn, texts.samplesOut);
    }
    m_routesField->setText(texts.routes);
    // The layout puts the button bar and the lower area below the routes, as tall as they are.
    m_routesField->setFixedHeight(texts.routesHeight);
}

// The short path for each new rate: it adds one sample and rewrites time, rates, totals and axis,
// but leaves addresses, routes and the log alone. The texts are prepared first to keep the work
// inside performSync() small.
void DetailsWindowController::trafficRateUpdateInRate(
    qint64 inRate, qint64 outRate, const std::shared_ptr<VPNGUIConnection>& connection) {
    if (!connection) {
        return;
    }
    const QString time = orNotAvailable(connection->getTimeConnectedString());
    const QString rateIn = rateText(QStringLiteral("In"), static_cast<double>(inRate));
    const QString rateOut = rateText(QStringLiteral("Out"), static_cast<double>(outRate));
    const VPNGUIConnection::TrafficPair totals = connection->getTrafficTotals();
    const QString bytesIn = QFUtilities::formatByteCount(static_cast<double>(totals.in));
    const QString bytesOut = QFUtilities::formatByteCount(static_cast<double>(totals.out));
    QFMainQueue::performSync([&] {
        // Checked inside the call, next to the writes, because the user may have chosen another
        // connection while the texts were being made.
        if (connection != m_currentConnection) {
            return;
        }
        m_connectedTimeField->setText(time);
        m_dataRateInField->setText(rateIn);
        m_dataRateOutField->setText(rateOut);
        m_graphView->addTrafficInRate(static_cast<float>(inRate), static_cast<float>(outRate));
        // Read after the sample is added, so the axis already counts it. The maximum falls again
        // once a peak has moved out of the list, after 60 updates for a list of 60.
        const qint32 maxRate = m_graphView->getMaxRate();
        // A maximum of 0 means no traffic in the whole list, and both labels then stay blank
        // instead of marking a scale from 0 to 0.
        m_graphAxisMax->setText(maxRate != 0 ? QFUtilities::formatByteCount(maxRate) : QString());
        m_graphAxisMin->setText(maxRate != 0 ? QStringLiteral("0") : QString());
        m_bytesInField->setText(bytesIn);
        m_bytesOutField->setText(bytesOut);
        m_tunTapBytesInField->setText(bytesIn);
        m_tunTapBytesOutField->setText(bytesOut);
    });
}

// Replaces the whole text on each change and then restores the reading position. Updates for a
// connection other than the current one are dropped, so logs do not mix.
void DetailsWindowController::logChanged(qint64, const QString&,
                                         const std::shared_ptr<VPNGUIConnection>& connection) {
    if (!connection) {
        return;
    }
    const QString text = connection->getLogAsString();
    QFMainQueue::performSync([&] {
        if (connection != m_currentConnection) {
            return;
        }
        QScrollBar* scroller = m_logTextField->verticalScrollBar();
        // At the very top or the very end the view follows the new end; a reader in the middle
        // stays where they are.
        const bool follow = scroller->value() == 0 || scroller->value() == scroller->maximum();
        // Read before the text is replaced, because setPlainText() resets the scroll position.
        const int kept = scroller->value();
        m_logTextField->setPlainText(text);
        if (follow && text.size() > 1) {
            scroller->setValue(scroller->maximum());
        } else {
            // The scroll bar limits the value to its new range, so a log that has become shorter
            // ends at its last position.
            scroller->setValue(kept);
        }
    });
}

// The log's buttons.

std::shared_ptr<VPNGUIConnection> DetailsWindowController::shownItemConnection() const {
    // Goes by the id chosen in the menu and asks the manager afresh, so the log buttons act on the
    // connection named at the top. Null when nothing is chosen or the manager is gone.
    const auto held = manager();
    return held && !m_shownId.isEmpty() ? held->getConnectionById(m_shownId) : nullptr;
}

void DetailsWindowController::clearLog() {
    // Clears the connection's own log and does not touch the text field here.
    if (const auto connection = shownItemConnection()) {
        connection->clearLog();
    }
}

void DetailsWindowController::saveLog() {
    // Fixed before the panel opens, so choosing another connection meanwhile does not change whose
    // log is saved. The log's text is read only after the panel closes and so includes lines that
    // arrived in between.
    const auto connection = shownItemConnection();
    if (!connection) {
        return;
    }
    const QString path =
        m_savePanel(SaveFolder::fileName(connection->getName(), QStringLiteral(" Log.txt")),
                    m_saveFolder.startingFolder());
    if (path.isEmpty()) {
        return;
    }
    // Written beside the target and renamed over it: the old file stays whole until the new one
    // is complete, and a failure leaves it untouched.
    QSaveFile file(path);
    // Each step runs only if the one before it succeeded, and the permissions are set before any
    // text is written: the owner may read and write, all others only read. An empty log writes 0
    // bytes, which counts as success; only -1 is an error. Without commit() the temporary file is
    // discarded.
    const bool saved = file.open(QIODevice::WriteOnly) &&
                       file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ReadOther) &&
                       file.write(connection->getLogAsString().toUtf8()) >= 0 && file.commit();
    if (saved) {
        // Reported only after a successful save, so a path that failed does not reach
        // m_saveFolder.
        m_saveFolder.saved(path);
    } else {
        // Has to stay in scope until the alert call below has returned, so it is a named local and
        // not a temporary.
        const AlertOwner alertsOver(this);
        QFUtilities::displayAlertWithTitle(QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")),
                                           QStringLiteral("%1: %2").arg(path, file.errorString()),
                                           QFLocalizedStrings::text(QStringLiteral("OK")));
    }
}
