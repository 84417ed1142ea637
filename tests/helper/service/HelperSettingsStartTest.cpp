/** @brief The helper program's start over whatever stands at its settings' name. */
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The helper reads its settings while it starts, before it listens. Whatever a folder that
// others could write once left at their name, it starts, listens, answers the shipped values and
// sets the item aside; what the item led to stays as it was.
TEST(HelperSettingsStartTest, StartsWithTheShippedValuesWhateverStandsAtTheSettingsName) {
    REQUIRE_ROOT() << "needs root to make files of other users and to admit a client";
    const QByteArray allowingAll =
        QFPropertyList::serialize(QVariantMap{{s("AllowUnsafeCommands"), true},
                                              {s("BackupServiceUnits"),
                                               QVariantList{s("ssh.service"), s("cron.service")}}},
                                  QFPropertyList::Format::XML)
            .value();
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        const TemporaryRoot root;
        ASSERT_TRUE(root.installDevelopmentAnchor());
        ASSERT_TRUE(root.installHelperFiles());
        const QString settings = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
        const UntrustedItem item(kind, settings, root.file(s("elsewhere")), allowingAll);
        SCOPED_TRACE(item.name().toStdString());
        ASSERT_EQ(item.failure(), QString());
        const QString socket = root.file(s("helper.socket"));
        ChildProcess helper(QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                            {s("--socket"), socket, s("--idle-timeout"), s("60"),
                             s("--client-group"), QString::number(::getegid())});
        ASSERT_TRUE(helper.started());

        EXPECT_TRUE(eventually([&] { return QFileInfo::exists(socket); }, 30s))
            << "the helper never listened";
        const auto client = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socket);
        ASSERT_TRUE(client->isEstablished());
        EXPECT_EQ(client->sendMessage(s("ping")).value_or(QVariantMap()).value(s("status")),
                  s("OK"));
        EXPECT_EQ(client
                      ->sendMessage(s("getSecureGlobalSetting"),
                                    {{s("setting"), s("AllowUnsafeCommands")}})
                      .value_or(QVariantMap()),
                  (QVariantMap{{s("status"), s("OK")}, {s("setting"), false}}));
        EXPECT_TRUE(item.wasSetAside());
        EXPECT_TRUE(item.leftOutsideAlone());
        EXPECT_TRUE(client->close(5s));
    }
}

} // namespace
