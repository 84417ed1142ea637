// A credential prompt closed without an answer ends the attempt that asks, as Cancel does. In a
// real X session with a tray host (Xvfb, openbox, trayer) the user chooses Connect in the tray
// menu and closes the prompt that opens with its title bar's close button (the window manager
// asks the application to close it), by destroying its window from outside, or with Escape: the
// prompt is gone, the connection is down at once and the server saw no login. The next Connect's
// prompt then logs in. Skips where the X
// tools are not installed, and needs root for the namespaces.
#include "tests/app/interface/ApplicationXSession.h"

namespace {

using namespace std::chrono_literals;
using xsession::eventually;

class PromptCloseXSessionTest : public ApplicationXSessionTest {};

TEST_F(PromptCloseXSessionTest, ALoginPromptClosedWithoutAnAnswerEndsTheAttemptAtOnce) {
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startServerHelperAndSession());
    ASSERT_NO_FATAL_FAILURE(launchToTheTray());
    const QString connecting = QStringLiteral("(<'Connecting'>,)");
    const QString disconnected = QStringLiteral("(<'Disconnected'>,)");

    const struct {
        const char* how;
        std::function<bool(const QString&)> close;
    } cases[] = {
        {"the title bar's close button",
         [&](const QString& prompt) { return m_session.clickCloseButton(prompt); }},
        // xdotool's close destroys the window under the application, as some tools close one.
        {"xdotool's windowclose",
         [&](const QString& prompt) {
             return xdotool({QStringLiteral("windowclose"), prompt}).has_value();
         }},
        {"Escape",
         [&](const QString& prompt) {
             return xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt,
                             QStringLiteral("sleep"), QStringLiteral("1.5"), QStringLiteral("key"),
                             QStringLiteral("Escape")})
                 .has_value();
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.how);
        ASSERT_TRUE(eventually([&] { return connectionState() == disconnected; }))
            << "Office is " << connectionState().toStdString();
        ASSERT_TRUE(connectFromTheTray(m_icon)) << "the Connect submenu did not open";
        const QString prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        ASSERT_EQ(connectionState(), connecting);

        ASSERT_TRUE(each.close(prompt));
        EXPECT_TRUE(eventually([&] { return !applicationWindows().contains(prompt); }, 10s))
            << "the prompt is still open";
        // The engine waits for no answer any more: the attempt ends on its own, quickly.
        EXPECT_TRUE(eventually([&] { return connectionState() == disconnected; }, 10s))
            << "Office is still " << connectionState().toStdString();
    }
    EXPECT_EQ(m_server->eventLine(QStringLiteral("LOGIN")), QString())
        << m_server->events().toStdString();

    // The next Connect still asks, and the answer given there logs in.
    ASSERT_TRUE(eventually([&] { return connectionState() == disconnected; }));
    ASSERT_TRUE(connectFromTheTray(m_icon)) << "the Connect submenu did not open";
    const QString prompt = newWindow({m_icon});
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt,
                         QStringLiteral("sleep"), QStringLiteral("1.5")}));
    ASSERT_NO_FATAL_FAILURE(typeTheLogin());
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_UP"), 60s))
        << m_server->events().toStdString();
    EXPECT_TRUE(m_application->running()) << m_application->errors().toStdString();
}

} // namespace
