// The crash report window takes no key the user types into another program, and sends nothing but
// on the user's deliberate choice. In a real X session with a tray host (Xvfb, openbox, trayer),
// an earlier run of the application crashed (a process that enabled its crash capture died of
// SIGSEGV), and the application starts while the user types prose with Returns into a plain X
// window that tells the window manager nothing of its user's actions (as xterm does). The report
// window opens beside that window without the keyboard; every key stays there and nothing reaches
// the crash-report page (a loopback server of the test's). When the user turns to it, a Return in
// its first second and a Return after an e-mail address send nothing; the Send Report button,
// reached with the keyboard and pressed, sends the report with that address. Skips where the X
// tools are not installed.
#include "app/core/crash/CrashReportSender.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/platform/crash/QFCrashReporter.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/CrashedRun.h"
#include "tests/app/interface/SessionTest.h"
#include "tests/app/interface/TypedPrograms.h"
#include "tests/support/net/LocalHttpServer.h"

#include <QRect>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::TypedProgram;

class CrashReportXSessionTest : public xsession::SessionTest {
protected:
    void SetUp() override {
        xsession::SessionTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (xsession::missingTool({QStringLiteral("trayer")})) {
            GTEST_SKIP() << "trayer is not installed (scripts/packages/desktop.txt)";
        }
        ASSERT_TRUE(m_page.listening());
        m_page.setResponse("/crashreport/", {});
    }
    void TearDown() override {
        m_application.reset();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
    }

    /// An earlier run crashed: its report waits in the application's report folder.
    void crashAnEarlierRun() {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/CrashReports"));
        ASSERT_NO_FATAL_FAILURE(crashACapturingProcess(folder));
        ASSERT_TRUE(QFCrashReporter(folder).hasPendingCrashReport());
    }
    /// The application's settings send reports to the test's page.
    void pointReportsAtThePage() {
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        const auto settings = QFPreferences::userPreferences();
        settings->setObject(m_page.url(QStringLiteral("/crashreport/")),
                            QString::fromLatin1(CrashReportSender::kAddressKey));
        ASSERT_TRUE(settings->synchronize().ok());
    }
    /// Whether the page received a post within `limit` (serving it meanwhile).
    bool posted(std::chrono::milliseconds limit) {
        return eventuallyServingEvents([&] { return !m_page.requests().isEmpty(); }, limit);
    }
    std::optional<QString> xdotool(const QStringList& arguments) const {
        return m_session.xdotool(arguments);
    }
    QString activeWindow() const {
        return xdotool({QStringLiteral("getactivewindow")}).value_or(QString());
    }
    /// The application's visible windows.
    QStringList applicationWindows() const {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--classname"), QStringLiteral("ravelock-pathmoor")})
            .value_or(QString())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    LocalHttpServer m_page;
    std::unique_ptr<xsession::SessionProgram> m_application;
};

TEST_F(CrashReportXSessionTest, ThePendingReportTakesNoKeyAndIsSentOnlyWhenTheUserChooses) {
    ASSERT_NO_FATAL_FAILURE(crashAnEarlierRun());
    ASSERT_NO_FATAL_FAILURE(pointReportsAtThePage());
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";
    TypedProgram notes(m_environment, TypedProgram::Kind::plainWindow, QStringLiteral("Notes"));
    const QString notesWindow = notes.window(m_session);
    ASSERT_FALSE(notesWindow.isEmpty());
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), notesWindow}));

    // The user types on while the application starts and offers the report.
    xsession::Typist typist(m_environment);
    typist.type(4);
    ASSERT_TRUE(eventually([&] { return notes.holds() > 0; }, 10s));
    m_application = std::make_unique<xsession::SessionProgram>(
        QString::fromLatin1(PATHMOOR_APP_PROGRAM), QStringList{}, m_environment);
    QString window;
    ASSERT_TRUE(eventually([&] {
        const QStringList shown = applicationWindows();
        window = shown.isEmpty() ? QString() : shown.constFirst();
        return !window.isEmpty();
    })) << "no crash report window: "
        << m_application->errors().toStdString();
    EXPECT_LT(notes.holds(), typist.keys()) << "the window opened after the typing ended";
    ASSERT_TRUE(typist.waitForFinished());

    // Every key went to Notes; the window opened beside it, and nothing was sent.
    EXPECT_TRUE(eventually([&] { return notes.holds() == typist.keys(); }, 10s))
        << "Notes holds " << notes.holds() << " of " << typist.keys() << " keys";
    EXPECT_EQ(activeWindow(), notesWindow);
    EXPECT_FALSE(posted(2s)) << "the report was sent while the user typed elsewhere";
    ASSERT_TRUE(applicationWindows().contains(window)) << "the report window closed";
    std::optional<QRect> notesFrame;
    std::optional<QRect> windowFrame;
    ASSERT_TRUE(eventually([&] {
        return (notesFrame = m_session.frameOf(notesWindow)).has_value() &&
               (windowFrame = m_session.frameOf(window)).has_value();
    }));
    EXPECT_FALSE(windowFrame->intersects(*notesFrame))
        << "Notes at " << notesFrame->x() << "," << notesFrame->y() << " " << notesFrame->width()
        << "x" << notesFrame->height() << ", the report window at " << windowFrame->x() << ","
        << windowFrame->y() << " " << windowFrame->width() << "x" << windowFrame->height();

    // The user turns to it with a click on its title bar, Return at once: nothing is sent.
    ASSERT_TRUE(m_session.turnTo(window)) << activeWindow().toStdString() << " has the keyboard";
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_FALSE(posted(2s)) << "a Return in the window's first second sent the report";

    // An address typed into its field, and Return: still nothing.
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"),
                         QStringLiteral("me@example.org")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_FALSE(posted(2s)) << "a Return in the address field sent the report";
    ASSERT_TRUE(applicationWindows().contains(window));

    // The user goes to Send Report (the last of its controls) and presses it.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("shift+Tab")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    ASSERT_TRUE(posted(20s)) << "the chosen Send Report sent nothing";
    const LocalHttpServer::Request post = m_page.requests().constFirst();
    const QByteArray report = QByteArray::fromBase64(
        post.body.mid(post.body.indexOf("report=") + 7), QByteArray::Base64UrlEncoding);
    EXPECT_TRUE(report.startsWith("Contact Email: me@example.org\n")) << report.left(200).data();
    EXPECT_TRUE(
        eventuallyServingEvents([&] { return !applicationWindows().contains(window); }, 20s))
        << "the window stayed after the report was sent";
}

} // namespace
