// Windows as big as their text and no bigger than their content, offscreen: titles that name a
// connection fit the title bar, the editor's fields take the sheet's width and fit a long name,
// and no window shows an empty strip below its content. Windows the user has no reason to resize
// keep their size, so the window manager draws no resize handle under them.
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/editor/OstrelleVPNEditor.h"
#include "app/interface/preferences/PreferencesWindowController.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"
#include "app/interface/windows/WindowTitles.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

namespace {

// Gives each test its own data folder and a known display name. Both settings belong to the whole
// process, so TearDown clears them before the base class tears down, and neither reaches the next
// test.
class WindowSizesTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        // The editor test writes its profile below this same data folder, so the path here and the
        // one there must stay in step.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Ravelock Pathmoor"));
    }
    void TearDown() override {
        QGuiApplication::setApplicationDisplayName(QString());
        qunsetenv("XDG_DATA_HOME");
        PromptTest::TearDown();
    }
    // Equal minimum and maximum sizes are what a fixed-size window has. The third comparison
    // catches a window that has not taken on that size yet: limits of 400x300 with an actual
    // 400x280 give false.
    static bool keepsItsSize(const QWidget& window) {
        return window.minimumSize() == window.maximumSize() &&
               window.size() == window.minimumSize();
    }
};

TEST_F(WindowSizesTest, PromptsPanelsAndAlertsAreWideEnoughForTheirTitles) {
    const QString longName = QStringLiteral("Head Office Frankfurt (backup route)");
    const auto delegate = std::make_shared<RecordingPromptDelegate>();
    delegate->name = longName;
    UsernamePasswordWindowController login;
    login.setDelegate(delegate, QStringLiteral("auth_token_login"));
    login.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    // The title is drawn in the frame, so the frame's width counts here, not the content's. It is
    // read only once the window is exposed, when its layout has been applied.
    EXPECT_GE(login.frameGeometry().width(), WindowTitles::widthFor(longName));
    EXPECT_TRUE(keepsItsSize(login));
    login.cancelButtonClicked();

    CertificateTrustPromptRequest request;
    request.title = longName;
    request.message = QStringLiteral("Ravelock Pathmoor can't verify the identity of the server.");
    CertificateTrustDialog panel(request);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_GE(panel.frameGeometry().width(), WindowTitles::widthFor(longName));
    EXPECT_TRUE(keepsItsSize(panel));
    panel.hide();

    // A short alert once showed its title as "Rav…oor".
    int width = 0;
    // present() does not return until the box is closed, so the measuring is queued beforehand and
    // runs inside the box's own event loop. The click then ends that loop. If the timer found no
    // box, width would stay 0 and the comparison below would fail.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        width = box->frameGeometry().width();
        box->buttons().constFirst()->click();
    });
    (void)QFMessageBoxPresenter().present(
        {QStringLiteral("Saved"), QStringLiteral("Done."), {}, {}, {}, false, {}});
    // The alert is given the title "Saved", yet the width is held against the display name set in
    // SetUp.
    EXPECT_GE(width, WindowTitles::widthFor(QStringLiteral("Ravelock Pathmoor")));
}

TEST_F(WindowSizesTest, TheEditorsFieldsTakeTheSheetsWidthAndFitALongName) {
    // A profile whose name and address are longer than the sheet is wide.
    const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    // The folder's name, 1, is the id that getConnectionById() is given further down.
    QDir().mkpath(folder);
    QFile profile(folder + QStringLiteral("/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("#tolvane name Engineering gateway in the Frankfurt data centre, second site\n"
                  "remote vpn-gateway-2.frankfurt-datacentre.example.com\nwebport 8443\n");
    // Closing flushes the buffered text, so the whole profile is on disk before the manager is
    // fetched.
    profile.close();
    const auto manager = VPNConnectionManager::manager();
    QWidget preferences;
    preferences.resize(640, 480);
    OstrelleVPNEditor editor(manager);

    editor.newConnectionWithParentWindow(&preferences);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    EXPECT_TRUE(keepsItsSize(editor));
    EXPECT_EQ(editor.height(), 300);
    // For an editor 500 wide the limit is 500 * 3 / 5 = 300. The multiplication has to come first,
    // because 3 / 5 alone is 0 in integers.
    for (const QLineEdit* field : {editor.csNameField, editor.csAddressField}) {
        // The sheet was once mostly empty beside fields of some 128 pixels.
        EXPECT_GE(field->width(), editor.width() * 3 / 5)
            << field->width() << " of " << editor.width();
    }
    editor.reject();

    // The same editor is opened a second time, so the size fixed for the empty form must give way
    // to the longer text.
    editor.editConnection(manager->getConnectionById(QStringLiteral("1")), &preferences);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    EXPECT_TRUE(keepsItsSize(editor));
    for (const QLineEdit* field : {editor.csNameField, editor.csAddressField}) {
        // The text is measured in the field's own font. The field's frame and inner margins are
        // not added, so this is the least width that can show it all.
        EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(field->text()))
            << field->text().toStdString();
    }
    editor.reject();
}

TEST_F(WindowSizesTest, NoWindowShowsAnEmptyStripBelowItsContent) {
    // The path is static and would outlast this test, which is why the last line clears it.
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    PreferencesWindowController::PaneFactories factories;
    PreferencesWindowController preferences(std::move(factories));
    preferences.bringWindowToFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&preferences));
    // Each call switches the pane in the one open window. Nothing waits between the call and the
    // check, so the new layout must be in place when the call returns.
    for (const auto show :
         {&PreferencesWindowController::showConnections, &PreferencesWindowController::showGeneral,
          &PreferencesWindowController::showAbout}) {
        (preferences.*show)();
        // QRect::bottom() is top + height - 1, so in a window 400 high, content that reaches the
        // edge ends at 399. A strip of 20 pixels would give 379.
        EXPECT_EQ(preferences.centralWidget()->geometry().bottom(), preferences.height() - 1)
            << "the content box reaches the window's bottom edge";
    }
    // The loop ended on the About pane, so General has to be chosen again before its size is
    // checked.
    preferences.showGeneral();
    EXPECT_TRUE(keepsItsSize(preferences)) << "the General pane's window keeps its size";

    DetailsWindowController details;
    details.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&details));
    EXPECT_TRUE(keepsItsSize(details));
    QFApplicationBundle::setPath(QString());
}

} // namespace
