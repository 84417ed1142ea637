// The windows behind the connection prompts: one user-name prompt shared by the connections and
// closed only for the connection it serves, and identity choosers cancelled for theirs.
#include "app/interface/prompts/ConnectionPromptWindows.h"
#include "app/interface/prompts/PromptWindow.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

namespace {

class ConnectionPromptWindowsTest : public PromptTest {
protected:
    void TearDown() override {
        PromptWindow::clearNextAnswers();
        PromptTest::TearDown();
    }
    ConnectionPromptWindows m_windows;
    std::shared_ptr<RecordingPromptDelegate> m_first = std::make_shared<RecordingPromptDelegate>();
};

TEST_F(ConnectionPromptWindowsTest, TheUserNamePromptClosesOnlyForTheConnectionItServes) {
    const auto second = std::make_shared<RecordingPromptDelegate>();
    m_windows.showUsernamePassword(m_first, QStringLiteral("auth_token_login"), {}, {});
    m_windows.showUsernamePassword(second, QStringLiteral("auth_token_login"), {}, {});
    // The displaced request was answered empty; the prompt now serves the second connection.
    EXPECT_EQ(m_first->calls, QStringList{QStringLiteral("sendUsername   auth_token_login")});
    m_windows.closeUsernamePassword(*m_first);
    EXPECT_TRUE(second->calls.isEmpty());
    m_windows.closeUsernamePassword(*second);
    EXPECT_EQ(second->calls, QStringList{QStringLiteral("sendUsername   auth_token_login")});

    // A new request after the close gets a new window, which answers what is typed.
    PromptWindow::setNextAnswer({true,
                                 {{QStringLiteral("usernameField"), QStringLiteral("alice")},
                                  {QStringLiteral("passwordField"), QStringLiteral("pw")}},
                                 false,
                                 -1});
    m_windows.showUsernamePassword(m_first, QStringLiteral("http_proxy"), {}, {});
    EXPECT_EQ(m_first->calls.constLast(), QStringLiteral("sendUsername alice pw http_proxy"));
}

TEST_F(ConnectionPromptWindowsTest, AnIdentityChooserIsCancelledForItsOwnRequester) {
    const auto second = std::make_shared<RecordingPromptDelegate>();
    const QList<QFKeychainIdentityEntry> identities{
        {QStringLiteral("Me"), QByteArrayLiteral("uuid-1")}};
    m_windows.showIdentities(m_first, identities);
    m_windows.showIdentities(second, identities);
    m_windows.cancelIdentities(*m_first);
    EXPECT_EQ(m_first->calls, QStringList{QStringLiteral("userSelectedIdentity <nil> NO")});
    EXPECT_TRUE(second->calls.isEmpty());
    m_windows.cancelIdentities(*m_first); // already gone: nothing more
    EXPECT_EQ(m_first->calls.size(), 1);
}

} // namespace
