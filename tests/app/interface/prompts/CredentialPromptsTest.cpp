// The credential prompts offscreen: driven through their widgets (found by object name) and the
// next-answer seam, answering a recording delegate.
#include "app/interface/prompts/PasswordWindowController.h"
#include "app/interface/prompts/StringRequestWindowController.h"
#include "app/interface/prompts/UpdateUserPassWindowController.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

template <typename Widget> Widget* child(QWidget& window, const char* name) {
    auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

void type(QWidget& window, const char* field, const QString& text) {
    child<QLineEdit>(window, field)->setText(text);
}

void press(QWidget& window, const char* button) {
    child<QPushButton>(window, button)->click();
}

class UsernamePasswordPromptTest : public PromptTest {
protected:
    std::shared_ptr<RecordingPromptDelegate> m_delegate =
        std::make_shared<RecordingPromptDelegate>();
    std::unique_ptr<UsernamePasswordWindowController> m_prompt =
        UsernamePasswordWindowController::createWindow();
};

TEST_F(UsernamePasswordPromptTest, OKWithAnEmptyFieldDisconnectsAndKeepsTheWindowOpen) {
    preferences()->setBool(true, QStringLiteral("RememberUsername"));
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    type(*m_prompt, "usernameField", QStringLiteral("alice"));
    press(*m_prompt, "okButton");
    EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("disconnect")});
    EXPECT_TRUE(m_prompt->isVisible());
    EXPECT_EQ(preferences()->stringForKey(QStringLiteral("LastUsername")), QStringLiteral(""));
    // The owner closes it when the connection goes down: the empty pair, once.
    m_prompt->close();
    m_prompt->close();
    EXPECT_EQ(m_delegate->calls, (QStringList{QStringLiteral("disconnect"),
                                              QStringLiteral("sendUsername   auth_token_login")}));
}

TEST_F(UsernamePasswordPromptTest, OKSendsTheTypedPairOnceAndRemembersTheUserName) {
    preferences()->setBool(true, QStringLiteral("RememberUsername"));
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    EXPECT_EQ(child<QLabel>(*m_prompt, "messageText")->text(), QStringLiteral("ASKGENERICPASS"));
    type(*m_prompt, "usernameField", QStringLiteral("alice"));
    type(*m_prompt, "passwordField", QStringLiteral("pa\\ss\"word"));
    press(*m_prompt, "okButton");
    EXPECT_FALSE(m_prompt->isVisible());
    m_prompt->close();
    EXPECT_EQ(m_delegate->calls,
              QStringList{QStringLiteral("sendUsername alice pa\\ss\"word auth_token_login")});
    EXPECT_EQ(preferences()->stringForKey(QStringLiteral("LastUsername")), QStringLiteral("alice"));
}

TEST_F(UsernamePasswordPromptTest, CancelAndTheTitleBarCloseAnswerTheEmptyPairExactlyOnce) {
    for (const bool cancel : {true, false}) {
        m_delegate->calls.clear();
        m_prompt->setDelegate(m_delegate, QStringLiteral("http_proxy"));
        m_prompt->showWindow();
        if (cancel) {
            press(*m_prompt, "cancelButton");
        } else {
            m_prompt->close();
        }
        m_prompt->close();
        EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("sendUsername   http_proxy")})
            << cancel;
    }
}

TEST_F(UsernamePasswordPromptTest, MessagesFollowTheReference) {
    struct Case {
        const char* reference;
        const char* message;
    } const cases[] = {
        {"HTTP Proxy", "ASKPROXYAUTH"},
        {"SOCKS Proxy", "Please log into the SOCKS Proxy server using your username and password."},
        {"auth_token_login", "ASKGENERICPASS"},
        {"http_proxy", "ASKGENERICPASS"},
    };
    for (const Case& c : cases) {
        m_prompt->setDelegate(m_delegate, QString::fromLatin1(c.reference));
        EXPECT_EQ(child<QLabel>(*m_prompt, "messageText")->text(), QString::fromLatin1(c.message));
    }
}

TEST_F(UsernamePasswordPromptTest, ASecondRequesterNeverTakesOverTheFirstOnesPrompt) {
    auto second = std::make_shared<RecordingPromptDelegate>();
    second->name = QStringLiteral("Lab");
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"), QStringLiteral("alice"));
    m_prompt->showWindow();
    type(*m_prompt, "passwordField", QStringLiteral("typed-for-office"));

    m_prompt->setDelegate(second, QStringLiteral("auth_token_login"));
    EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("sendUsername   auth_token_login")})
        << "the displaced requester gets the empty answer";
    EXPECT_EQ(child<QLineEdit>(*m_prompt, "usernameField")->text(), QString())
        << "a set-up starts empty";
    EXPECT_EQ(child<QLineEdit>(*m_prompt, "passwordField")->text(), QString());
    EXPECT_FALSE(child<QCheckBox>(*m_prompt, "rememberInKeychain")->isChecked());

    type(*m_prompt, "usernameField", QStringLiteral("bob"));
    type(*m_prompt, "passwordField", QStringLiteral("lab-pass"));
    press(*m_prompt, "okButton");
    EXPECT_EQ(second->calls,
              QStringList{QStringLiteral("sendUsername bob lab-pass auth_token_login")});
    EXPECT_EQ(m_delegate->calls.size(), 1) << "nothing more for the first";
}

TEST_F(UsernamePasswordPromptTest, PrefilledPasswordTurnsRememberOnOnlyWithKeychainSupport) {
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"), QStringLiteral("alice"),
                          QStringLiteral("stored"));
    auto* remember = child<QCheckBox>(*m_prompt, "rememberInKeychain");
    EXPECT_TRUE(remember->isChecked());
    EXPECT_TRUE(remember->isEnabled());

    preferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"), QStringLiteral("alice"),
                          QStringLiteral("stored"));
    EXPECT_FALSE(remember->isChecked()) << "nothing may be stored without keychain support";
    EXPECT_FALSE(remember->isEnabled());
}

TEST_F(UsernamePasswordPromptTest, TheNextAnswerSeamDrivesThePromptLikeTheUser) {
    PromptWindow::setNextAnswer({true,
                                 {{QStringLiteral("usernameField"), QStringLiteral("carol")},
                                  {QStringLiteral("passwordField"), QStringLiteral("pw")}},
                                 false});
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    EXPECT_EQ(m_delegate->calls,
              QStringList{QStringLiteral("sendUsername carol pw auth_token_login")});
    EXPECT_FALSE(m_prompt->isVisible());

    PromptWindow::setNextAnswer({false, {}, std::nullopt});
    m_prompt->setDelegate(m_delegate, QStringLiteral("http_proxy"));
    m_prompt->showWindow();
    EXPECT_EQ(m_delegate->calls.last(), QStringLiteral("sendUsername   http_proxy"));
    EXPECT_EQ(m_delegate->calls.size(), 2);
}

TEST_F(UsernamePasswordPromptTest, AnswersNothingToADelegateThatWentAway) {
    auto gone = std::make_shared<RecordingPromptDelegate>();
    m_prompt->setDelegate(gone, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    gone.reset();
    press(*m_prompt, "cancelButton");
    EXPECT_FALSE(m_prompt->isVisible());
}

TEST_F(PromptTest, PasswordPromptEscapesForTheQuotedLineAndCancelDisconnectsOnce) {
    auto delegate = std::make_shared<RecordingPromptDelegate>();
    auto prompt = PasswordWindowController::createWindow();
    prompt->setDelegate(delegate, QStringLiteral("Private Key"));
    prompt->showWindow();
    type(*prompt, "passwordField", QStringLiteral("a\\b\"c"));
    press(*prompt, "okButton");
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("sendPassword a\\\\b\\\"c Private Key")});
    EXPECT_EQ(PasswordWindowController::escapedForQuotedLine(QStringLiteral("\\\"")).size(), 4);

    delegate->calls.clear();
    prompt->setDelegate(delegate, QStringLiteral("Private Key"));
    prompt->showWindow();
    EXPECT_EQ(child<QLineEdit>(*prompt, "passwordField")->text(), QString());
    press(*prompt, "cancelButton");
    prompt->close();
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("disconnect")});
}

TEST_F(PromptTest, StringPromptSendsTheChallengeResponseAsTyped) {
    auto delegate = std::make_shared<RecordingPromptDelegate>();
    auto prompt = StringRequestWindowController::createWindow();
    prompt->setDelegate(delegate, QStringLiteral("challenge-7"), QStringLiteral("Enter the code"),
                        QStringLiteral("challenge"), QStringLiteral("alice"), QString());
    prompt->showWindow();
    EXPECT_EQ(child<QLabel>(*prompt, "messageTextField")->text(), QStringLiteral("Enter the code"));
    type(*prompt, "passwordField", QStringLiteral("12\\34\"56"));
    press(*prompt, "okButton");
    EXPECT_EQ(delegate->calls,
              QStringList{QStringLiteral("sendChallengeResponse alice 12\\34\"56 challenge-7")});

    delegate->calls.clear();
    prompt->setDelegate(delegate, QStringLiteral("r"), QStringLiteral("m"));
    prompt->showWindow();
    EXPECT_EQ(child<QLineEdit>(*prompt, "passwordField")->text(), QString()) << "emptied on set-up";
    type(*prompt, "passwordField", QStringLiteral("x"));
    press(*prompt, "okButton");
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("sendChallengeResponse <nil> x r")});

    delegate->calls.clear();
    prompt->setDelegate(delegate, QStringLiteral("r"), QStringLiteral("m"));
    prompt->showWindow();
    press(*prompt, "cancelButton");
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("disconnect")});
}

TEST_F(PromptTest, UpdatePromptCancelSendsNothing) {
    auto delegate = std::make_shared<RecordingPromptDelegate>();
    auto prompt = UpdateUserPassWindowController::createWindow();
    prompt->setDelegate(delegate);
    prompt->showWindow();
    type(*prompt, "usernameField", QStringLiteral("feed"));
    press(*prompt, "cancelButton");
    EXPECT_TRUE(delegate->calls.isEmpty());

    prompt->setDelegate(delegate);
    prompt->showWindow();
    type(*prompt, "usernameField", QStringLiteral("feed"));
    type(*prompt, "passwordField", QStringLiteral("pw"));
    press(*prompt, "okButton");
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("sendUsernameAndPassword feed pw")});
}

} // namespace
