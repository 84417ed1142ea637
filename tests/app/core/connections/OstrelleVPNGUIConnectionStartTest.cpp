// The vendor driver's start of an attempt against a helper played on a unix socket of the test's
// own: the HTTP proxy the settings name goes into the started profile, and every way the start
// can fail ends the attempt with the reason in the connection's log.
#include "tests/app/core/connections/OstrelleDriverFixture.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class OstrelleVPNGUIConnectionStartTest : public OstrelleDriverFixture {
protected:
    // Disconnected is reported before the attempt has been reset, and a connect before that reset
    // does nothing. Waiting for both the last state seen and the cleared started flag lets a test
    // go on to its next case.
    bool endsDisconnected(const std::shared_ptr<OstrelleVPNGUIConnection>& connection) {
        return eventually(
            [&] {
                return m_delegate->statesSeen().endsWith(VPNGUIConnection::Disconnected) &&
                       !connection->getConnectionHasStarted();
            },
            15s);
    }
};

// Each case fails at a different point: no helper to reach, a helper that answers ERROR, and a
// helper whose reply names an id but has no status. A missing status counts as a failure, even
// though "U9" is there.
TEST_F(OstrelleVPNGUIConnectionStartTest, AFailedStartEndsTheAttemptWithItsReasonInTheLog) {
    struct Case {
        const char* label;
        bool helperReachable;
        QVariantMap reply;
        QStringList logged;
    } const cases[] = {
        {"no helper",
         false,
         {},
         {QStringLiteral("Could not start connection: Unable to connect "
                         "to helper.")}},
        {"the helper refuses",
         true,
         {{QStringLiteral("status"), QStringLiteral("ERROR")},
          {QStringLiteral("output"), QStringList{QStringLiteral("engine refused the profile\n")}}},
         {QStringLiteral("engine refused the profile"),
          QStringLiteral("Could not start connection: Status failure.")}},
        {"a reply without a status",
         true,
         {{QStringLiteral("connectionUUID"), QStringLiteral("U9")}},
         {QStringLiteral("Could not start connection: Status failure.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The reply has to be in place before connect, since the helper gives it as soon as the
        // start request comes in.
        m_helper->replyToStarts(c.reply);
        const auto connection = makeConnection(QStringLiteral("remote 127.0.0.1\n"));
        if (!c.helperReachable) {
            // Nothing listens at this path, so the attempt fails before any request can be sent
            // and the scripted reply goes unused.
            connection->setHelperSocketPath(m_root.file(QStringLiteral("no-helper.sock")));
        }
        connection->connect();
        ASSERT_TRUE(endsDisconnected(connection));
        EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected);
        EXPECT_FALSE(m_delegate->statesSeen().contains(VPNGUIConnection::Connected));
        EXPECT_FALSE(connection->hasConnected());
        for (const QString& line : c.logged) {
            // The last two cases both end with "Status failure.", so a count of one in each also
            // relies on the delegate starting empty with each connection.
            EXPECT_EQ(m_delegate->linesContaining(line), 1) << line.toStdString();
        }
    }
}

// The server type decides where the proxy comes from: "http" takes the address and port from the
// settings, "system-http" takes them from http_proxy. The last case sets http_proxy but no type,
// and expects no proxy at all.
TEST_F(OstrelleVPNGUIConnectionStartTest, TheProxyTheSettingsNameGoesIntoTheStartedProfile) {
    const auto settings = QFPreferences::userPreferences();
    struct Case {
        const char* label;
        QString type;
        QString address;
        qint64 port;
        QByteArray environment; ///< http_proxy
        QString expected;       ///< the profile's http-proxy line; empty: none
    } const cases[] = {
        {"manual",
         QStringLiteral("http"),
         QStringLiteral("127.0.0.1"),
         3128,
         {},
         QStringLiteral("http-proxy 127.0.0.1 3128 auto")},
        {"manual without a port", QStringLiteral("http"), QStringLiteral("127.0.0.1"), 0, {}, {}},
        {"the desktop's",
         QStringLiteral("system-http"),
         {},
         0,
         "http://127.0.0.1:8118/",
         QStringLiteral("http-proxy 127.0.0.1 8118 auto")},
        {"none", QString(), {}, 0, "http://127.0.0.1:8118/", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        settings->setObject(c.type, QStringLiteral("ProxyServerType"));
        settings->setObject(c.address, QStringLiteral("ProxyServerAddress"));
        settings->setInteger(c.port, QStringLiteral("ProxyServerPort"));
        // The environment belongs to the whole process, so each case writes the variable, if only
        // with an empty value, and does not inherit the one before.
        qputenv("http_proxy", c.environment);
        // An earlier proxy in the profile is replaced, or removed when none is set now.
        const auto connection =
            makeConnection(QStringLiteral("remote 127.0.0.1\nhttp-proxy old.test 8080 auto\n"));
        // The helper keeps the requests of earlier cases, so a new start shows as a growing count
        // and is read with constLast below.
        const qsizetype startsBefore =
            m_helper->requests(QStringLiteral("startOstrelleSSL")).size();
        connection->connect();
        ASSERT_TRUE(eventually(
            [&] {
                return m_helper->requests(QStringLiteral("startOstrelleSSL")).size() > startsBefore;
            },
            10s));
        const QString started = m_helper->requests(QStringLiteral("startOstrelleSSL"))
                                    .constLast()
                                    .content.value(QStringLiteral("configuration"))
                                    .toString();
        // Comparing the whole filtered list catches an old line left beside the new one: the
        // manual case must give exactly one line, and a case without a proxy none.
        const QStringList proxyLines =
            started.split(QLatin1Char('\n')).filter(QStringLiteral("http-proxy"));
        EXPECT_EQ(proxyLines, c.expected.isEmpty() ? QStringList() : QStringList{c.expected});
        QFile stored(m_folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(stored.readAll()).contains(QStringLiteral("old.test")), false)
            << "the stored profile holds what was started";
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(
                m_delegate->linesContaining(QStringLiteral("HTTP proxy server set to %1:%2.")
                                                .arg(c.expected.section(QLatin1Char(' '), 1, 1),
                                                     c.expected.section(QLatin1Char(' '), 2, 2))),
                1);
        }
        // The disconnect only asks; the attempt ends when the helper reports Disconnected. The
        // next case changes the settings, so it must not begin before that.
        connection->disconnect();
        m_helper->state(VPNGUIConnection::Disconnected);
        ASSERT_TRUE(endsDisconnected(connection));
    }
}

} // namespace
