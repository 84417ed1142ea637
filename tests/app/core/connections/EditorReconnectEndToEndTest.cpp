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
    writeProfile(QStringLiteral("1"),
                 QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n")
                     .arg(TestNamespacePair::serverAddress()));
    m_manager = VPNConnectionManager::manager();
    // Long enough for the server to be back before the new attempt logs in.
    m_manager->setReconnectDelay(2s);
    const auto connection = std::static_pointer_cast<OstrelleVPNGUIConnection>(
        m_manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);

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

    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());

    // The server goes away under the tunnel and comes back.
    server->signal(SIGKILL);
    server.reset();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 60s));
    server = startServer();
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected, 90s))
        << "not reconnected: " << qPrintable(connection->getLogAsString());

    connection->disconnect();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    EXPECT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
}

} // namespace
