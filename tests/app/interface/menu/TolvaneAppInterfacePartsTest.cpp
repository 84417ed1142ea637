/*
 * Drives the interface parts through the status menu's Preferences item and checks that the window
 * is made at the first choice, kept for the second and hidden with the others.
 */
#include "app/interface/menu/TolvaneAppInterfaceParts.h"

#include "app/interface/menu/TolvaneStatusMenu.h"
#include "app/interface/preferences/PreferencesWindowController.h"

#include <QAction>

#include <gtest/gtest.h>

namespace {

TEST(TolvaneAppInterfacePartsTest, PreferencesOpensOneWindowThatClosesWithTheOthers) {
    TolvaneAppInterfaceParts parts;
    parts.createDetailsWindow();
    parts.setUpMenu();
    QAction* item = parts.statusMenu()->preferencesMenuItem();
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled());
    EXPECT_EQ(parts.preferencesWindow(), nullptr) << "made on first use only";

    item->trigger();
    PreferencesWindowController* window = parts.preferencesWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    item->trigger();
    EXPECT_EQ(parts.preferencesWindow(), window) << "chosen again, the same window comes forward";

    // The pointer taken earlier is read again after this call, so closing must hide the window and
    // not destroy it.
    parts.closeWindows();
    EXPECT_FALSE(window->isVisible());
    parts.removeStatusItem();
}

} // namespace
