// "resetNetwork": the current set's enabled services go off and on; the host's links follow.
#include "helper/commands/QFNetworkReset.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

QVariantMap service(const QString& interface, bool enabled) {
    QVariantMap value;
    if (!interface.isEmpty()) {
        value.insert(QStringLiteral("Interface"),
                     QVariantMap{{QStringLiteral("DeviceName"), interface}});
    }
    if (!enabled) {
        value.insert(QStringLiteral("__INACTIVE__"), 1);
    }
    return value;
}

QVariantMap setLinking(const QStringList& services) {
    QVariantMap links;
    for (const QString& serviceId : services) {
        links.insert(serviceId, QVariantMap{});
    }
    return {{QStringLiteral("Network"), QVariantMap{{QStringLiteral("Service"), links}}}};
}

class QFNetworkResetTest : public ::testing::Test {
protected:
    void write(const QVariantMap& services, const QStringList& currentSetServices) {
        QFNetworkPreferences preferences(QStringLiteral("test"));
        preferences.setValue(QStringLiteral("NetworkServices"), services);
        preferences.setValue(
            QStringLiteral("Sets"),
            QVariantMap{{QStringLiteral("CUR"), setLinking(currentSetServices)},
                        {QStringLiteral("OTHER"), setLinking({QStringLiteral("OFFSET")})}});
        preferences.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/CUR"));
        ASSERT_TRUE(preferences.commitChanges().ok());
    }
    static bool enabled(const QString& serviceId) {
        return QFNetworkPreferences(QStringLiteral("test")).serviceEnabled(serviceId);
    }

    TemporaryRoot m_root;
    QFNetworkReset m_reset{QFNetworkReset::Options{3, 1ms}};
};

TEST_F(QFNetworkResetTest, EnabledServicesComeBackAndTheirLinksAreUp) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral("ip link add pmnr0 type veth peer name pmnr1 && "
                                          "ip link set pmnr0 up && ip link set pmnr1 up")),
                  0);
        write({{QStringLiteral("ON"), service(QStringLiteral("pmnr0"), true)},
               {QStringLiteral("OFF"), service(QStringLiteral("pmnr1"), false)},
               {QStringLiteral("OFFSET"), service(QStringLiteral("pmnr1"), true)}},
              {QStringLiteral("ON"), QStringLiteral("OFF")});

        EXPECT_TRUE(m_reset.resetNetwork().isEmpty());

        EXPECT_TRUE(enabled(QStringLiteral("ON")));
        EXPECT_FALSE(enabled(QStringLiteral("OFF"))) << "a disabled service stays off";
        EXPECT_TRUE(enabled(QStringLiteral("OFFSET")));
        const auto on = QFLinkTable::link(QStringLiteral("pmnr0"));
        ASSERT_TRUE(on);
        EXPECT_TRUE(on.value().up);
        const auto off = QFLinkTable::link(QStringLiteral("pmnr1"));
        ASSERT_TRUE(off);
        EXPECT_TRUE(off.value().up) << "a service left alone does not touch its link";
    }));
}

TEST_F(QFNetworkResetTest, ServiceThatRefusesToComeBackStaysOffAfterTheRetries) {
    // A service without an interface can be turned off but not on again.
    write({{QStringLiteral("ON"), service(QStringLiteral("pmnr9"), true)},
           {QStringLiteral("BROKEN"), service(QString(), true)}},
          {QStringLiteral("ON"), QStringLiteral("BROKEN")});
    EXPECT_EQ(m_reset.resetNetwork(), QStringList{QStringLiteral("BROKEN")});
    EXPECT_TRUE(enabled(QStringLiteral("ON")));
    EXPECT_FALSE(enabled(QStringLiteral("BROKEN")));
}

TEST_F(QFNetworkResetTest, NothingToResetChangesNothing) {
    struct Case {
        const char* name;
        QVariantMap services;
        QStringList linked;
    };
    const Case cases[] = {
        {"all disabled",
         {{QStringLiteral("OFF"), service(QStringLiteral("pmnr9"), false)}},
         {QStringLiteral("OFF")}},
        {"no services in the set",
         {{QStringLiteral("OFF"), service(QStringLiteral("pmnr9"), true)}},
         {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        write(testCase.services, testCase.linked);
        const QVariant before =
            QFNetworkPreferences(QStringLiteral("test")).value(QStringLiteral("NetworkServices"));
        EXPECT_TRUE(m_reset.resetNetwork().isEmpty());
        EXPECT_EQ(
            QFNetworkPreferences(QStringLiteral("test")).value(QStringLiteral("NetworkServices")),
            before);
    }
}

TEST_F(QFNetworkResetTest, WithoutPreferencesNothingHappens) {
    EXPECT_TRUE(m_reset.resetNetwork().isEmpty());
    EXPECT_FALSE(QFile::exists(QFNetworkPreferences::path()));
}

} // namespace
