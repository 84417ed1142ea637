/** @brief Tests of the Time Machine commands against a recording stand-in for systemctl. */
#include "helper/commands/QFTimeMachineCommands.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "helper/system/QFSystemdBackupControl.h"
#include "tests/support/system/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString s(const char* text) {
    return QString::fromLatin1(text);
}

const QVariantMap kOK{{s("status"), s("OK")}};

QVariantMap errorReply(const QString& output) {
    return {{s("status"), s("ERROR")}, {s("output"), output}};
}

/// A stand-in for systemctl: records each argument list as one line, prints the text it is given
/// and exits with the status it is given.
class FakeSystemctl {
public:
    explicit FakeSystemctl(const TemporaryRoot& root)
        : m_program(root.file(s("bin/systemctl"))), m_record(root.file(s("systemctl.calls"))),
          m_output(root.file(s("systemctl.output"))), m_status(root.file(s("systemctl.status"))) {
        EXPECT_TRUE(QDir().mkpath(QFileInfo(m_program).absolutePath()));
        QFile script(m_program);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "echo \"$*\" >> '%1'\n"
                                    "[ -f '%2' ] && cat '%2'\n"
                                    "exit \"$(cat '%3' 2>/dev/null || echo 0)\"\n")
                         .arg(m_record, m_output, m_status)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
    }

    QString program() const { return m_program; }

    void answer(int status, const QString& output) {
        write(m_status, QString::number(status));
        write(m_output, output);
    }

    QStringList calls() const {
        QFile file(m_record);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    static void write(const QString& path, const QString& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

    QString m_program;
    QString m_record;
    QString m_output;
    QString m_status;
};

class QFTimeMachineCommandsTest : public ::testing::Test {
protected:
    void TearDown() override { QFPreferences::resetSharedPreferences(); }

    void writeSecureSettings(const QVariantMap& values) {
        const QString path = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        auto bytes = QFPropertyList::serialize(values, QFPropertyList::Format::XML);
        ASSERT_TRUE(bytes.ok());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.value());
    }

    QFTimeMachineCommands commandsFromSettings() {
        QFBackupControl::Options options;
        options.systemctlPath = m_systemctl.program();
        return QFTimeMachineCommands(QFBackupControl::fromSecureSettings(
            QFPreferences(QFPreferences::Mode::SecureGlobal), options));
    }

    TemporaryRoot m_root;
    FakeSystemctl m_systemctl{m_root};
};

} // namespace

TEST_F(QFTimeMachineCommandsTest, StopsAndStartsTheConfiguredUnits) {
    writeSecureSettings(
        {{s("BackupServiceUnits"), QVariantList{s("backup.timer"), s("borg@home.service")}}});
    QFTimeMachineCommands commands = commandsFromSettings();
    EXPECT_EQ(commands.killTimeMachine(), kOK);
    EXPECT_EQ(commands.startTimeMachine(), kOK);
    EXPECT_EQ(m_systemctl.calls(), (QStringList{s("stop -- backup.timer borg@home.service"),
                                                s("start -- backup.timer borg@home.service")}));
}

TEST_F(QFTimeMachineCommandsTest, RepliesFollowTheToolsRun) {
    writeSecureSettings({{s("BackupServiceUnits"), QVariantList{s("backup.service")}}});
    QFTimeMachineCommands commands = commandsFromSettings();
    struct Case {
        const char* name;
        int status;
        const char* output;
        QVariantMap reply;
    };
    const Case cases[] = {
        {"success", 0, "", kOK},
        {"non-zero exit", 5, "\nFailed to stop backup.service: Unit backup.service not loaded.\n",
         errorReply(s("Error: The backup tool failed (exit status 5). Failed to stop "
                      "backup.service: Unit backup.service not loaded."))},
        {"non-zero exit, silent", 1, "",
         errorReply(s("Error: The backup tool failed (exit status 1)."))},
        {"privileges text first", 0, "tmutil: requires Full Disk Access privileges\n",
         errorReply(s("Error: Full Disk Access privileges required."))},
        {"privileges text later", 0, "ok\nrequires Full Disk Access privileges\n", kOK},
    };
    for (const Case& c : cases) {
        m_systemctl.answer(c.status, s(c.output));
        EXPECT_EQ(commands.killTimeMachine(), c.reply) << c.name;
        EXPECT_EQ(commands.startTimeMachine(), c.reply) << c.name;
    }
}

TEST_F(QFTimeMachineCommandsTest, AToolThatCannotRunIsAnErrorNeverOK) {
    const QVariantMap cannotRun = errorReply(s("Error: The backup tool could not be run."));
    // Nothing configured: no settings file at all, then only entries that are no unit names.
    EXPECT_EQ(commandsFromSettings().killTimeMachine(), cannotRun);
    writeSecureSettings({{s("BackupServiceUnits"),
                          QVariantList{s("--force"), s("../x.service"), qint64(5), s("")}}});
    QFTimeMachineCommands invalidOnly = commandsFromSettings();
    EXPECT_EQ(invalidOnly.killTimeMachine(), cannotRun);
    EXPECT_EQ(invalidOnly.startTimeMachine(), cannotRun);
    EXPECT_TRUE(m_systemctl.calls().isEmpty());

    // A configured tool that is missing.
    QFTimeMachineCommands missing(std::make_shared<QFSystemdBackupControl>(
        QStringList{s("backup.service")}, m_root.file(s("bin/absent"))));
    EXPECT_EQ(missing.killTimeMachine(), cannotRun);
    EXPECT_EQ(missing.startTimeMachine(), cannotRun);
}

TEST(QFSystemdBackupControlTest, OnlyPlainUnitNamesAreAccepted) {
    for (const char* name :
         {"backup.timer", "borg@home.service", "a", "x-y_z:1.mount", "escaped\\x2dname.service"}) {
        EXPECT_TRUE(QFSystemdBackupControl::isUnitName(s(name))) << name;
    }
    for (const char* name :
         {"", "-f", "--now", "a b", "../x.service", "/etc/x", "x\n.service", "x;y"}) {
        EXPECT_FALSE(QFSystemdBackupControl::isUnitName(s(name))) << name;
    }
    EXPECT_FALSE(QFSystemdBackupControl::isUnitName(QString(300, QLatin1Char('a'))));
}
