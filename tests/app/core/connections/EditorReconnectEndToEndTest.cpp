// A connection renamed in the editor still reconnects when its server drops it: the profile has no
// reconnect line (the connection reconnects), the user renames it in the editor and saves, and the
// real helper in a network namespace of the test's own loses the engine's test server under the
// tunnel. Here, not beside the editor's own tests, because the helper admits this signed suite
// only. Needs root for the namespaces.
#include "app/interface/editor/OstrelleVPNEditor.h"
#include "tests/app/core/connections/ConnectionEndToEndFixture.h"

#include <QCheckBox>
#include <QLineEdit>

namespace {

using namespace std::chrono_literals;

class EditorReconnectEndToEndTest : public ConnectionEndToEndTest {};

TEST_F(EditorReconnectEndToEndTest, ARenameInTheEditorKeepsTheReconnectOfAProfileWithoutTheLine) {
    auto server = startServer();
    std::shared_ptr<OstrelleVPNGUIConnection> connection;
    ASSERT_NO_FATAL_FAILURE(loadConnection(officeProfile(), &connection));
    // Long enough for the server to be back before the new attempt logs in.
    m_manager->setReconnectDelay(2s);

    OstrelleVPNEditor editor(m_manager);
    editor.editConnection(connection, nullptr);
    EXPECT_TRUE(editor.csAutoConnectOption->isChecked()) << "the box hides the reconnect";
    editor.csNameField->setText(QStringLiteral("Office East"));
    ASSERT_TRUE(editor.saveEditor());
    QFile stored(m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1/config.conf")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QString profile = QString::fromUtf8(stored.readAll());
    EXPECT_FALSE(profile.contains(QStringLiteral("autoreconnect false"))) << profile.toStdString();
    EXPECT_EQ(connection->getName(), QStringLiteral("Office East"));

    ASSERT_NO_FATAL_FAILURE(connectUp(connection));

    // The server goes away under the tunnel and comes back.
    server->signal(SIGKILL);
    server.reset();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 60s));
    server = startServer();
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected, 90s))
        << "not reconnected: " << qPrintable(connection->getLogAsString());

    ASSERT_NO_FATAL_FAILURE(disconnectDown(connection));
}

} // namespace
