// The windows behind the connection prompts: two connections asking at once each get a prompt of
// their own, titled with their name, answering only them; identity choosers are cancelled for
// their own requester.
#include "app/interface/prompts/ConnectionPromptWindows.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/interface/prompts/PromptWindow.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QLineEdit>
#include <QPushButton>

namespace {

/// A connection that records the logins it would send to the helper.
class LoginRecordingConnection : public VPNGUIConnection {
public:
    // The configuration is built from the text given here, and the folder only supplies its path.
    // The name reaches the prompts through the "#tolvane name" line, so a connection made with
    // "Office" is later found by the window title "Office".
    LoginRecordingConnection(const QString& name, const QString& folder)
        : VPNGUIConnection(QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(
              QStringLiteral("#tolvane name %1\nremote vpn.test\n").arg(name),
              folder + QStringLiteral("/config.conf"))) {}
    // Takes the place of the real send, so a test can read which login reached which connection.
    // An entry is the user name, password and reference joined by single spaces, such as "alice
    // office-pass auth_token_login".
    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override {
        // The three-argument form of arg() fills all places in one pass, so a "%1" inside a typed
        // password would stay as it is.
        sent.append(QStringLiteral("%1 %2 %3").arg(username, password, reference));
    }
    QStringList sent; // main thread only: the prompts answer there
};

class ConnectionPromptWindowsTest : public PromptTest {
protected:
    // The names must be set before a prompt is shown, since the tests find each window by its
    // title. Each test gets a new fixture, so both delegates start with no recorded calls.
    void SetUp() override {
        PromptTest::SetUp();
        m_office->name = QStringLiteral("Office");
        m_lab->name = QStringLiteral("Lab");
    }
    void TearDown() override {
        // The presenter and the prepared answers are set through static calls and would otherwise
        // carry over into the next test, where a leftover answer could fill in a prompt meant to
        // stay open.
        ConnectionPrompts::setPresenter(nullptr);
        PromptWindow::clearNextAnswers();
        PromptTest::TearDown();
    }
    /// The open user-name prompts titled `title`.
    static QList<QWidget*> openPrompts(const QString& title) {
        QList<QWidget*> found;
        // The presenter gives no access to its windows, so the search goes through all top-level
        // widgets of the application. Visibility is checked because a closed window can still
        // exist as a widget.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == QStringLiteral("UserpassWindow") && window->isVisible() &&
                window->windowTitle() == title) {
                found.append(window);
            }
        }
        return found;
    }
    // Fills in and confirms a prompt as a user would. The window must hold the three named
    // children. click() runs the connected handlers before it returns, so callers can check the
    // recorded calls at once.
    static void answer(QWidget& window, const QString& username, const QString& password) {
        window.findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(username);
        window.findChild<QLineEdit*>(QStringLiteral("passwordField"))->setText(password);
        window.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    }

    // Used directly by the identity chooser test; the login tests install a presenter of their own
    // through ConnectionPrompts.
    ConnectionPromptWindows m_windows;
    std::shared_ptr<RecordingPromptDelegate> m_office = std::make_shared<RecordingPromptDelegate>();
    std::shared_ptr<RecordingPromptDelegate> m_lab = std::make_shared<RecordingPromptDelegate>();
    // What identifies each connection to the prompts.
    const int m_officeKey = 1;
    // The tests pass the addresses of these two keys, not their values, so each key has to be an
    // object of its own that outlives the prompts shown for it.
    const int m_labKey = 2;
};

TEST_F(ConnectionPromptWindowsTest, TwoConnectionsAskingAtOnceEachAnswerOnlyTheirOwn) {
    ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
    ConnectionPrompts::showUsernamePassword(&m_officeKey, m_office,
                                            QStringLiteral("auth_token_login"), {}, {});
    // Both requests carry the same reference, which leaves only the key and the delegate to tell
    // them apart.
    ConnectionPrompts::showUsernamePassword(&m_labKey, m_lab, QStringLiteral("auth_token_login"),
                                            {}, {});
    const auto office = openPrompts(QStringLiteral("Office"));
    const auto lab = openPrompts(QStringLiteral("Lab"));
    ASSERT_EQ(office.size(), 1) << "each prompt names its connection";
    ASSERT_EQ(lab.size(), 1);

    // The prompt opened last is answered first, so an answer handed out by order of asking would
    // land on the wrong delegate.
    answer(*lab.first(), QStringLiteral("bob"), QStringLiteral("lab-pass"));
    EXPECT_EQ(m_lab->calls,
              QStringList{QStringLiteral("sendUsername bob lab-pass auth_token_login")});
    EXPECT_TRUE(m_office->calls.isEmpty());
    ConnectionPrompts::closeUsernamePasswordFor(&m_labKey);
    ASSERT_TRUE(office.first()->isVisible()) << "another connection's close took the prompt";

    answer(*office.first(), QStringLiteral("alice"), QStringLiteral("office-pass"));
    EXPECT_EQ(m_office->calls,
              QStringList{QStringLiteral("sendUsername alice office-pass auth_token_login")});
    // Still one call: neither the close for the Lab key nor Office's answer added anything to Lab.
    EXPECT_EQ(m_lab->calls.size(), 1);
}

TEST_F(ConnectionPromptWindowsTest, TheManagersTwoConnectionsAskingAtOnceEachGetTheirOwnLogin) {
    // The keychain is not asked: both logins come from the prompts.
    preferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
    const auto manager = std::make_shared<VPNConnectionManager>();
    const auto office = std::make_shared<LoginRecordingConnection>(
        QStringLiteral("Office"), m_root.file(QStringLiteral("1")));
    const auto lab = std::make_shared<LoginRecordingConnection>(QStringLiteral("Lab"),
                                                                m_root.file(QStringLiteral("2")));
    // Here the manager sits between prompt and connection: the typed login has to come back
    // through it to the sendUsername of the connection that asked. Both prompts are open before
    // either is answered.
    manager->needUsernamePassword(QStringLiteral("auth_token_login"), *office, {}, {});
    manager->needUsernamePassword(QStringLiteral("auth_token_login"), *lab, {}, {});
    const auto officePrompts = openPrompts(QStringLiteral("Office"));
    const auto labPrompts = openPrompts(QStringLiteral("Lab"));
    ASSERT_EQ(officePrompts.size(), 1);
    ASSERT_EQ(labPrompts.size(), 1);

    answer(*officePrompts.first(), QStringLiteral("alice"), QStringLiteral("office-pass"));
    answer(*labPrompts.first(), QStringLiteral("bob"), QStringLiteral("lab-pass"));
    // Comparing the whole list also shows that no second login arrived.
    EXPECT_EQ(office->sent, QStringList{QStringLiteral("alice office-pass auth_token_login")});
    EXPECT_EQ(lab->sent, QStringList{QStringLiteral("bob lab-pass auth_token_login")});
}

TEST_F(ConnectionPromptWindowsTest, AConnectionAskingAgainReplacesOnlyItsOwnPrompt) {
    ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
    ConnectionPrompts::showUsernamePassword(&m_officeKey, m_office,
                                            QStringLiteral("auth_token_login"), {}, {});
    ConnectionPrompts::showUsernamePassword(&m_labKey, m_lab, QStringLiteral("auth_token_login"),
                                            {}, {});
    const auto again = std::make_shared<RecordingPromptDelegate>();
    again->name = QStringLiteral("Office");
    // Same key as the first request but another delegate and reference, so the old request must be
    // ended and the new one shown in its place.
    ConnectionPrompts::showUsernamePassword(&m_officeKey, again, QStringLiteral("http_proxy"), {},
                                            {});
    // Three spaces in a row mean that user name and password were both empty.
    EXPECT_EQ(m_office->calls, QStringList{QStringLiteral("sendUsername   auth_token_login")})
        << "the stale request of the same connection ends empty";
    EXPECT_EQ(openPrompts(QStringLiteral("Office")).size(), 1);
    ASSERT_EQ(openPrompts(QStringLiteral("Lab")).size(), 1);
    EXPECT_TRUE(m_lab->calls.isEmpty());

    // The close must reach the delegate that holds the key now, with its own reference
    // "http_proxy", and not the one it replaced.
    ConnectionPrompts::closeUsernamePasswordFor(&m_officeKey);
    EXPECT_EQ(again->calls, QStringList{QStringLiteral("sendUsername   http_proxy")});
    EXPECT_EQ(openPrompts(QStringLiteral("Lab")).size(), 1);

    // A new request after the close gets a new window, which answers what is typed.
    PromptWindow::setNextAnswer({true,
                                 {{QStringLiteral("usernameField"), QStringLiteral("alice")},
                                  {QStringLiteral("passwordField"), QStringLiteral("pw")}},
                                 false,
                                 -1});
    ConnectionPrompts::showUsernamePassword(&m_officeKey, m_office, QStringLiteral("http_proxy"),
                                            {}, {});
    // The list still begins with the empty answer from the replaced request, so only its last
    // entry is compared. No button is clicked here: the prepared answer has already been given
    // when the show call returns.
    EXPECT_EQ(m_office->calls.constLast(), QStringLiteral("sendUsername alice pw http_proxy"));
    EXPECT_TRUE(m_lab->calls.isEmpty());
}

TEST_F(ConnectionPromptWindowsTest, AnIdentityChooserIsCancelledForItsOwnRequester) {
    const QList<QFKeychainIdentityEntry> identities{
        {QStringLiteral("Me"), QByteArrayLiteral("uuid-1")}};
    m_windows.showIdentities(m_office, identities);
    // Both choosers offer the same identities, so only the requester can decide which one is
    // cancelled.
    m_windows.showIdentities(m_lab, identities);
    m_windows.cancelIdentities(*m_office);
    // Cancelling still answers the requester, with no identity and NO, so it isn't left waiting.
    EXPECT_EQ(m_office->calls, QStringList{QStringLiteral("userSelectedIdentity <nil> NO")});
    EXPECT_TRUE(m_lab->calls.isEmpty());
    m_windows.cancelIdentities(*m_office); // already gone: nothing more
    EXPECT_EQ(m_office->calls.size(), 1);
}

} // namespace
