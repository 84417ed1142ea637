/** @brief The preferences window: toolbar, pane switching and the height rule. */
#include "app/interface/preferences/PreferencesWindowController.h"

#include "app/interface/preferences/PreferencesAboutView.h"
#include "app/interface/preferences/PreferencesGeneralView.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QIcon>
#include <QStackedWidget>
#include <QToolBar>

namespace {

/// The smallest size the user may drag the resizable window to.
constexpr QSize kMinimumResizableSize(480, 300);

} // namespace

// Leaves the connections factory empty. Unless the caller fills it in, `showPane` gives that item
// a blank page.
PreferencesWindowController::PaneFactories PreferencesWindowController::PaneFactories::standard() {
    PaneFactories factories;
    factories.general = [](QWidget*) -> std::unique_ptr<PreferencesPane> {
        return PreferencesGeneralView::createView();
    };
    factories.about = [](QWidget* parentWindow) -> std::unique_ptr<PreferencesPane> {
        return PreferencesAboutView::createViewWithParentWindow(parentWindow);
    };
    return factories;
}

std::unique_ptr<PreferencesWindowController> PreferencesWindowController::createWindow() {
    return std::make_unique<PreferencesWindowController>();
}

PreferencesWindowController::PreferencesWindowController(PaneFactories factories) {
    setObjectName(QStringLiteral("PreferencesWindow"));
    setWindowTitle(QStringLiteral("Preferences"));
    m_connections.factory = std::move(factories.connections);
    m_general.factory = std::move(factories.general);
    m_about.factory = std::move(factories.about);

    auto* toolbar = addToolBar(QStringLiteral("Preferences"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Disables the toolbar's show/hide action, since a hidden toolbar would leave the user no
    // buttons for switching panes.
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbarItems = new QActionGroup(this);
    m_toolbarItems->setExclusive(true);
    toolbar->addAction(addToolbarItem(kConnectionsItem, QStringLiteral("Connections"),
                                      &PreferencesWindowController::showConnections));
    toolbar->addAction(addToolbarItem(kGeneralItem, QStringLiteral("General"),
                                      &PreferencesWindowController::showGeneral));
    toolbar->addAction(addToolbarItem(kAboutItem, QStringLiteral("About"),
                                      &PreferencesWindowController::showAbout));
    // These positions follow the order of the `addAction` calls above; reordering those would mix
    // up the icons.
    toolbar->actions().at(0)->setIcon(QIcon::fromTheme(QStringLiteral("network-vpn")));
    toolbar->actions().at(1)->setIcon(QIcon::fromTheme(QStringLiteral("preferences-system")));
    toolbar->actions().at(2)->setIcon(QIcon::fromTheme(QStringLiteral("help-about")));

    m_prefsView = new QStackedWidget(this);
    m_prefsView->setObjectName(QStringLiteral("prefsView"));
    setCentralWidget(m_prefsView);

    resize(kLaidOutWidth, kLaidOutHeight);
    // Must be set before `showConnections`, which passes it to `resizeWindowHeight`. The stack and
    // the toolbar items must exist by then too.
    m_defaultHeight = height();
    showConnections();
}

PreferencesWindowController::~PreferencesWindowController() = default;

QAction* PreferencesWindowController::addToolbarItem(const char* identifier, const QString& label,
                                                     void (PreferencesWindowController::*show)()) {
    // Creating the action with the group as its parent also adds it to the group, which makes the
    // items mutually exclusive. The object name carries the identifier that `selectItem` and
    // `selectedItemIdentifier` work with.
    auto* item = new QAction(label, m_toolbarItems);
    item->setObjectName(QString::fromLatin1(identifier));
    item->setCheckable(true);
    connect(item, &QAction::triggered, this, show);
    return item;
}

void PreferencesWindowController::bringWindowToFront() {
    show();
    raise();
    activateWindow();
}

// Every visit returns the window to the default height, even if the user had dragged it taller,
// while the width is kept. The pane is null when no factory made one; the blank page is then shown
// without an update.
void PreferencesWindowController::showConnections() {
    if (PreferencesPane* pane = showPane(m_connections)) {
        pane->update();
    }
    // Comes before the height change, because `resizeWindowHeight` chooses its method by
    // `m_allowResize`, and the equal size limits left by a fixed pane would otherwise block a
    // plain `resize`.
    setAllowResize(true);
    resizeWindowHeight(m_defaultHeight);
    selectItem(kConnectionsItem);
}

void PreferencesWindowController::showGeneral() {
    if (PreferencesPane* pane = showPane(m_general)) {
        pane->update();
    }
    setAllowResize(false);
    resizeWindowHeight(kGeneralPaneHeight);
    selectItem(kGeneralItem);
}

void PreferencesWindowController::showAbout() {
    // The returned pane is ignored because About has nothing to reload.
    showPane(m_about);
    setAllowResize(false);
    resizeWindowHeight(m_defaultHeight);
    selectItem(kAboutItem);
}

void PreferencesWindowController::resizeWindowHeight(int height) {
    // A widget's resize keeps its top-left corner, so the top edge stays in place. A window the
    // user may not resize is held at its size by equal minimum and maximum sizes.
    if (m_allowResize) {
        resize(width(), height);
    } else {
        setFixedSize(width(), height);
    }
}

void PreferencesWindowController::updateConnectionsList() {
    // Reloads only while the connections page is the one shown. Otherwise nothing is lost, since
    // `showConnections` updates the pane on the next visit.
    if (m_connections.pane && m_prefsView->currentWidget() == m_connections.page) {
        m_connections.pane->update();
    }
}

QString PreferencesWindowController::selectedItemIdentifier() const {
    const QAction* selected = m_toolbarItems->checkedAction();
    return selected != nullptr ? selected->objectName() : QString();
}

// Gives null for an unknown identifier, and also for a pane not yet visited, since `showPane`
// makes panes on first use.
PreferencesPane* PreferencesWindowController::pane(const QString& itemIdentifier) const {
    if (itemIdentifier == QLatin1String(kConnectionsItem)) {
        return m_connections.pane.get();
    }
    if (itemIdentifier == QLatin1String(kGeneralItem)) {
        return m_general.pane.get();
    }
    if (itemIdentifier == QLatin1String(kAboutItem)) {
        return m_about.pane.get();
    }
    return nullptr;
}

void PreferencesWindowController::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Undoes maximizing while a fixed-size pane is shown. Clearing just this flag keeps the other
    // window states, and the change event it causes finds the flag gone, so it does not repeat.
    if (event->type() == QEvent::WindowStateChange && !m_allowResize &&
        (windowState() & Qt::WindowMaximized)) {
        setWindowState(windowState() & ~Qt::WindowMaximized);
    }
}

// Creates the page on the first visit and reuses it afterwards. The page pointer, not the pane,
// marks a slot as done, so a slot without a pane also keeps its one blank page.
PreferencesPane* PreferencesWindowController::showPane(PaneSlot& slot) {
    if (slot.page == nullptr) {
        if (slot.factory) {
            slot.pane = slot.factory(this);
        }
        slot.page = slot.pane ? slot.pane->view() : new QWidget;
        // The stack becomes the page's Qt parent here and owns the widget, while the slot keeps
        // the pane object.
        m_prefsView->addWidget(slot.page);
    }
    m_prefsView->setCurrentWidget(slot.page);
    return slot.pane.get();
}

void PreferencesWindowController::setAllowResize(bool allow) {
    m_allowResize = allow;
    // The resize indicator is the window manager's own: it shows one (a handle at the bottom)
    // exactly on a window the user may resize. A status bar would only add an empty strip.
    if (allow) {
        // Both limits have to be replaced, because `setFixedSize` had set minimum and maximum to
        // the same size.
        setMinimumSize(kMinimumResizableSize);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        // Freezes the current size first; `resizeWindowHeight` then moves both limits to the
        // pane's height.
        setFixedSize(size());
        if (windowState() & Qt::WindowMaximized) {
            setWindowState(windowState() & ~Qt::WindowMaximized);
        }
    }
}

void PreferencesWindowController::selectItem(const char* identifier) {
    for (QAction* item : m_toolbarItems->actions()) {
        if (item->objectName() == QLatin1String(identifier)) {
            // `setChecked` does not emit `triggered`, so this does not call the show method again.
            // The exclusive group unchecks the previous item. It is needed when a pane is shown
            // from code rather than by a click.
            item->setChecked(true);
        }
    }
}
