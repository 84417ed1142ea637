/*
 * Runs the startup hooks with real Qt widgets and checks what the user would see. Menu tests
 * create the details window and set up the menu before they use the status menu, and take the
 * status item away at the end. The server question crosses threads: a worker blocks in the hook
 * while the test's thread serves events and answers in the window. The icon test goes through the
 * application delegate, since the preferences pane reaches the hooks that way, and it points the
 * process-wide settings at a temporary folder and restores them afterwards.
 */
#include "app/interface/menu/InterfaceStartupHooks.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/interface/menu/TolvaneStatusMenu.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/PreferencesGeneralView.h"
#include "app/interface/preferences/PreferencesWindowController.h"
#include "app/interface/serverauth/ServerAuthWindowController.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

/// The visible server authorisation windows.
QList<ServerAuthWindowController*> openServerQuestions() {
    // Searches Qt's top-level widgets, as the hooks hand out no pointer to these windows here.
    // Hidden windows are skipped, so one already answered is not counted in the next case. The
    // pointers are borrowed.
    QList<ServerAuthWindowController*> open;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<ServerAuthWindowController*>(widget);
            window && window->isVisible()) {
            open.append(window);
        }
    }
    return open;
}

TEST(InterfaceStartupHooksTest, PreferencesOpensOneWindowThatClosesWithTheOthers) {
    InterfaceStartupHooks hooks;
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Ravelock Pathmoor"))
        << "windows and alerts carry the application's name";
    hooks.createDetailsWindow();
    hooks.setUpMenu();
    QAction* item = hooks.statusMenu()->preferencesMenuItem();
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled());
    EXPECT_EQ(hooks.preferencesWindow(), nullptr) << "made on first use only";

    item->trigger();
    PreferencesWindowController* window = hooks.preferencesWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(dynamic_cast<PreferencesConnectionsView*>(
                  window->pane(QString::fromLatin1(PreferencesWindowController::kConnectionsItem))),
              nullptr)
        << "the first pane is the Connections pane";
    // Left on another pane and reopened: the Connections pane shows again.
    window->showAbout();
    // Closing must only hide the window: the next trigger has to bring back the same object, on
    // the Connections pane and not the About pane it was left on.
    window->close();
    item->trigger();
    EXPECT_EQ(hooks.preferencesWindow(), window) << "chosen again, the same window comes forward";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->selectedItemIdentifier(),
              QString::fromLatin1(PreferencesWindowController::kConnectionsItem));
    EXPECT_TRUE(window->allowResize());

    hooks.closeWindows();
    EXPECT_FALSE(window->isVisible());
    hooks.removeStatusItem();
}

TEST(InterfaceStartupHooksTest, AServerQuestionWaitsForTheWindowsAnswer) {
    InterfaceStartupHooks hooks;
    struct Case {
        const char* name;
        // Run on the test's thread. The last case ignores the window and closes everything through
        // the hooks, which must count as a refusal so that the worker is not left waiting at quit.
        std::function<void(ServerAuthWindowController&)> answer;
        bool allowed;
    } const cases[] = {
        {"allow", [](auto& window) { window.allowButtonClicked(); }, true},
        {"deny", [](auto& window) { window.denyButtonClicked(); }, false},
        {"the windows close at quit", [&](auto&) { hooks.closeWindows(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be a thread of its own: the call blocks until the question is answered, and the
        // answer comes from this thread. A deferred launch would not start until get() and would
        // then block here.
        auto asked = std::async(std::launch::async, [&] {
            return hooks.authoriseServer(QStringLiteral("vpn.example.test"), 443);
        });
        ASSERT_TRUE(eventuallyServingEvents([] { return openServerQuestions().size() == 1; }));
        ServerAuthWindowController* window = openServerQuestions().first();
        EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("descriptionTextField"))
                        ->text()
                        .contains(QStringLiteral("\"vpn.example.test\"")));
        EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout) << "the worker waits";
        c.answer(*window);
        // Polls with a zero wait while events are served, so get() below is reached only when the
        // result is there and cannot block.
        ASSERT_TRUE(eventuallyServingEvents(
            [&] { return asked.wait_for(0ms) == std::future_status::ready; }, 10s));
        EXPECT_EQ(asked.get(), c.allowed);
    }
}

TEST(InterfaceStartupHooksTest, TheDarkIconSwitchChangesTheStatusIconAtOnce) {
    TemporaryRoot root;
    // Both variables are set before the shared preferences are reset, so that these are next read
    // from the temporary folder.
    qputenv("XDG_DATA_HOME", root.file(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", root.file(QStringLiteral("config")).toUtf8());
    QFPreferences::resetSharedPreferences();
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    {
        // The hooks as the application runs them: the pane reaches them through the delegate.
        auto owned = std::make_unique<InterfaceStartupHooks>();
        // Taken before the move. Moving the unique_ptr hands over ownership but leaves the object
        // where it is, so the reference holds while the delegate keeps the hooks.
        InterfaceStartupHooks& hooks = *owned;
        const auto delegate = TolvaneAppDelegate::create(std::move(owned));
        hooks.createDetailsWindow();
        hooks.createConnectionManager();
        hooks.setUpMenu();
        TolvaneStatusMenu& menu = *hooks.statusMenu();
        const QImage drawn = menu.shownImage().toImage();
        ASSERT_FALSE(drawn.isNull());
        ASSERT_FALSE(menu.icons().isTemplate());

        const auto pane = PreferencesGeneralView::createView();
        const std::unique_ptr<QWidget> view(pane->view());
        pane->update();
        auto* dark = view->findChild<QCheckBox*>(QStringLiteral("darkMenuIconCheckbox"));
        ASSERT_NE(dark, nullptr);
        ASSERT_FALSE(dark->isChecked());

        // click() acts as the user does and emits clicked(), which setChecked() would not.
        dark->click();
        EXPECT_TRUE(menu.icons().isTemplate()) << "the dark set is loaded now, not at a restart";
        // Comparing with the newly loaded set and then with the first image shows that the tray
        // was redrawn, not only that the set was swapped.
        EXPECT_EQ(menu.shownImage().toImage(), menu.icons().disconnectedMenuIcon().toImage());
        EXPECT_NE(menu.shownImage().toImage(), drawn) << "the tray shows the dark set at once";

        dark->click();
        EXPECT_FALSE(menu.icons().isTemplate());
        EXPECT_EQ(menu.shownImage().toImage(), drawn) << "and the drawn set again";
        hooks.removeStatusItem();
    }
    // The bundle path, preferences and environment belong to the whole process and would carry
    // over into later tests. The block above has ended by now, so the hooks and the pane are gone
    // before their settings are.
    QFApplicationBundle::setPath({});
    QFPreferences::resetSharedPreferences();
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
}

} // namespace
