// The preferences window offscreen: which pane shows and when it is refreshed, the height rule and
// the refusal to resize or zoom outside the Connections pane.
#include "app/interface/preferences/PreferencesWindowController.h"

#include "tests/app/AppTestSupport.h"

#include <QAction>
#include <QStackedWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

/// A pane that counts how often it was made and refreshed.
class RecordingPane : public PreferencesPane {
public:
    // The view carries the pane's name as its object name, which is how shownPane() recognises it
    // later. Construction counts in one map and update() in the other; both belong to the fixture
    // and must outlive the pane.
    RecordingPane(const QString& name, std::map<std::string, int>* made,
                  std::map<std::string, int>* updates)
        : m_name(name), m_updates(updates), m_view(new QWidget) {
        m_view->setObjectName(name);
        ++(*made)[name.toStdString()];
    }
    QWidget* view() override { return m_view; }
    void update() override { ++(*m_updates)[m_name.toStdString()]; }

private:
    QString m_name;
    std::map<std::string, int>* m_updates;
    QWidget* m_view; // owned by the window once shown
};

// Runs the real window with recording panes in place of the three real ones, so the tests can tell
// from the counts when the window makes a pane and when it refreshes it.
class PreferencesWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PreferencesWindowController::PaneFactories factories;
        // Returns a factory for one pane name. The inner lambda keeps the bare character pointer,
        // which is fine for the string literals passed below but would not be for a temporary
        // string.
        const auto factory = [this](const char* name) {
            return [this, name](QWidget*) -> std::unique_ptr<PreferencesPane> {
                return std::make_unique<RecordingPane>(QString::fromLatin1(name), &m_made,
                                                       &m_updates);
            };
        };
        factories.connections = factory("connections");
        factories.general = factory("general");
        factories.about = factory("about");
        m_window = std::make_unique<PreferencesWindowController>(std::move(factories));
        m_window->bringWindowToFront();
        // By the time SetUp ends the Connections pane has been made and refreshed once, and the
        // counts expected in the tests start from that 1.
        ASSERT_TRUE(eventuallyServingEvents([this] { return m_window->isVisible(); }));
    }

    QString shownPane() const {
        const auto* box = m_window->findChild<QStackedWidget*>(QStringLiteral("prefsView"));
        return box->currentWidget()->objectName();
    }

    // Triggers the action as a click on the toolbar would, so the window's own handling of the
    // item is tested and not just its show methods.
    void clickToolbarItem(const char* identifier) {
        m_window->findChild<QAction*>(QString::fromLatin1(identifier))->trigger();
    }

    // The two maps come before the window because members are destroyed in reverse order: the
    // panes hold raw pointers to them and go with the window.
    std::map<std::string, int> m_made;
    std::map<std::string, int> m_updates;
    std::unique_ptr<PreferencesWindowController> m_window;
};

TEST_F(PreferencesWindowControllerTest, ToolbarItemsShowTheirPanesMadeOnceAndRefreshedOnEachVisit) {
    EXPECT_EQ(shownPane(), QStringLiteral("connections"));
    EXPECT_EQ(m_window->selectedItemIdentifier(), QStringLiteral("Connections"));
    EXPECT_EQ(m_window->pane(QStringLiteral("General")), nullptr) << "made before its first visit";

    const struct Step {
        const char* item;
        const char* pane;
    } steps[] = {{"General", "general"}, {"About", "about"}, {"Connections", "connections"},
                 {"General", "general"}, {"About", "about"}, {"Connections", "connections"}};
    for (const Step& step : steps) {
        clickToolbarItem(step.item);
        EXPECT_EQ(shownPane(), QString::fromLatin1(step.pane)) << step.item;
        EXPECT_EQ(m_window->selectedItemIdentifier(), QString::fromLatin1(step.item));
    }
    // Six visits still make three panes, one each, so a pane is kept after its first visit. The
    // refresh map has no "about" key because update() is what would add it; reading
    // m_updates["about"] beforehand would insert a zero and break the comparison.
    EXPECT_EQ(m_made,
              (std::map<std::string, int>{{"about", 1}, {"connections", 1}, {"general", 1}}));
    // Connections: at load and on two visits; General: two visits; About is never refreshed.
    EXPECT_EQ(m_updates, (std::map<std::string, int>{{"connections", 3}, {"general", 2}}));
}

// The count goes from 1 at load to 2 with the first call, stays at 2 while General is shown, and
// reaches 3 on returning to Connections.
TEST_F(PreferencesWindowControllerTest, ConnectionsListRefreshReachesOnlyTheShownConnectionsPane) {
    m_window->updateConnectionsList();
    EXPECT_EQ(m_updates["connections"], 2);

    m_window->showGeneral();
    m_window->updateConnectionsList();
    EXPECT_EQ(m_updates["connections"], 2) << "refreshed while not shown";

    m_window->showConnections();
    EXPECT_EQ(m_updates["connections"], 3) << "the next visit reloads it anyway";
}

TEST_F(PreferencesWindowControllerTest, HeightFollowsThePaneKeepingTheTopEdge) {
    ASSERT_EQ(m_window->defaultHeight(), PreferencesWindowController::kLaidOutHeight);
    // Remembered once and compared after every switch, since a change of height must move the
    // bottom edge and leave the top where it was.
    const int top = m_window->geometry().top();

    // The user enlarges the window on the Connections pane.
    m_window->resize(m_window->width(), 700);
    EXPECT_EQ(m_window->height(), 700);

    m_window->showGeneral();
    EXPECT_EQ(m_window->height(), PreferencesWindowController::kGeneralPaneHeight);
    EXPECT_EQ(m_window->geometry().top(), top);

    m_window->showConnections();
    // Back on Connections the window takes its laid-out height again, not the 700 the user had
    // given it.
    EXPECT_EQ(m_window->height(), PreferencesWindowController::kLaidOutHeight);
    EXPECT_EQ(m_window->geometry().top(), top);

    m_window->showAbout();
    EXPECT_EQ(m_window->height(), PreferencesWindowController::kLaidOutHeight);
    EXPECT_EQ(m_window->geometry().top(), top);
}

TEST_F(PreferencesWindowControllerTest, OnlyTheConnectionsPaneLetsTheUserResizeOrZoom) {
    const struct Case {
        const char* item;
        bool resizable;
    } cases[] = {{"General", false}, {"About", false}, {"Connections", true}};
    for (const Case& c : cases) {
        clickToolbarItem(c.item);
        const QSize before = m_window->size();
        // Asks for 60 more in width and 90 more in height. On General and About the size must come
        // out unchanged, on Connections it must differ.
        m_window->resize(before.width() + 60, before.height() + 90);
        EXPECT_EQ(m_window->size() != before, c.resizable) << c.item;
        EXPECT_EQ(m_window->allowResize(), c.resizable) << c.item;

        m_window->setWindowState(Qt::WindowMaximized);
        // Lets the window react to the new state before it is checked, as a refusal to zoom may
        // take effect while events are handled.
        QCoreApplication::processEvents();
        EXPECT_EQ(m_window->isMaximized(), c.resizable) << c.item;
        // Restores the normal state so that the next pane does not start maximized.
        m_window->setWindowState(Qt::WindowNoState);
        QCoreApplication::processEvents();
    }
}

// Needs no fixture, as there is nothing to record. The selection must still follow the visits when
// no pane can be made, and refreshing the list must cope with the absent Connections pane.
TEST(PreferencesWindowControllerMissingPaneTest, APaneWithoutFactoryShowsABlankPage) {
    PreferencesWindowController::PaneFactories factories; // none at all
    PreferencesWindowController window(std::move(factories));
    window.showGeneral();
    window.showConnections();
    window.updateConnectionsList();
    EXPECT_EQ(window.pane(QStringLiteral("Connections")), nullptr);
    EXPECT_EQ(window.selectedItemIdentifier(), QStringLiteral("Connections"));
}

} // namespace
