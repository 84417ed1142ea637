/** @brief What the interface tests share: an offscreen application, a recording prompt delegate,
 *  and a private settings folder. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QApplication>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

/// The one application object of the test program, on the offscreen platform.
inline void ensureOffscreenApplication() {
    // Static, so the application made by the first call serves all later tests and stays until the
    // program exits. It remains empty when some other QApplication already exists.
    static std::unique_ptr<QApplication> application;
    if (QApplication::instance() == nullptr) {
        // Qt picks its platform plugin while the QApplication is constructed, so the variable has
        // to be set before that.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for its whole life, so these are
        // static too; locals would dangle once this function returns.
        static int argc = 1;
        static char name[] = "app_interface_tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
    }
}

/// Records every answer a prompt gives, one text line per call; offers what the test says.
class RecordingPromptDelegate : public CredentialPromptDelegate {
public:
    using Operation = CredentialPromptDelegate::Operation;

    // Only offers() looks at this set. The recording methods below do not check it, so a call to
    // an answer that was not offered still shows up in calls.
    QSet<Operation> offered = everyAnswer();
    // In call order, arguments parted by single spaces. An empty argument leaves its spaces
    // behind: sendPassword("pw", "") is recorded as "sendPassword pw " with a trailing space.
    QStringList calls;
    // Returned by both getName() and getDisplayName(), so changing it changes the two together.
    QString name = QStringLiteral("Office");
    QString identifier = QStringLiteral("1");

    bool offers(Operation operation) const override { return offered.contains(operation); }
    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override {
        // One arg() call with all values fills the places in a single pass, so a password that
        // itself contains "%1" is recorded as typed.
        calls.append(QStringLiteral("sendUsername %1 %2 %3").arg(username, password, reference));
    }
    void disconnect() override { calls.append(QStringLiteral("disconnect")); }
    QString getVPNProtocol() override { return QStringLiteral("ostrellessl"); }
    QString getName() override { return name; }
    QString getConnectionIdentifier() override { return identifier; }
    void sendPassword(const QString& password, const QString& reference) override {
        calls.append(QStringLiteral("sendPassword %1 %2").arg(password, reference));
    }
    void sendChallengeResponse(const QString& username, const QString& response,
                               const QString& reference) override {
        // A null username is written as <nil>, so that a test can tell it from an empty one, which
        // leaves just a gap.
        calls.append(
            QStringLiteral("sendChallengeResponse %1 %2 %3")
                .arg(username.isNull() ? QStringLiteral("<nil>") : username, response, reference));
    }
    void sendUsernameAndPassword(const QString& username, const QString& password) override {
        calls.append(QStringLiteral("sendUsernameAndPassword %1 %2").arg(username, password));
    }
    void userSelectedIdentity(const QByteArray& identity, bool remember) override {
        // As with the username above, a null identity is kept apart from an empty one.
        calls.append(
            QStringLiteral("userSelectedIdentity %1 %2")
                .arg(identity.isNull() ? QStringLiteral("<nil>") : QString::fromUtf8(identity),
                     remember ? QStringLiteral("YES") : QStringLiteral("NO")));
    }
    QString getServerExternalAddress() override { return QStringLiteral("vpn.example.test"); }
    QString getDisplayName() override { return name; }

private:
    // Made once: GCC 12 takes a set built from a braced list in each delegate for a dangling
    // pointer.
    static QSet<Operation> everyAnswer() {
        // Each delegate's offered starts as a copy of this set, so a test that removes an answer
        // changes its own delegate only.
        static const QSet<Operation> operations{Operation::sendUsernamePasswordReference,
                                                Operation::disconnect,
                                                Operation::getVPNProtocol,
                                                Operation::getName,
                                                Operation::sendChallengeResponse,
                                                Operation::sendUsernameAndPassword,
                                                Operation::userSelectedIdentity};
        return operations;
    }
};

/// A fresh application and user settings folder for each test.
class PromptTest : public ::testing::Test {
protected:
    // Before the fixtures' widgets are made.
    PromptTest() { ensureOffscreenApplication(); }
    void SetUp() override {
        // Set before the reset and before the first use of the preferences below, so that nothing
        // is read or written under the previous folder's name.
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // Each test starts with this on; one that needs it off has to change it after SetUp has
        // run.
        preferences()->setBool(true, QStringLiteral("KeyChainSupport"));
    }
    void TearDown() override {
        // The shared preferences are dropped while the variable still names this test's folder and
        // m_root still exists.
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
    }
    static std::shared_ptr<QFPreferences> preferences() { return QFPreferences::userPreferences(); }

    // Googletest builds a new fixture for each test, so this exists before SetUp and is destroyed
    // only after TearDown.
    TemporaryRoot m_root;
};
