// The credential prompts offscreen: driven through their widgets (found by object name) and the
// next-answer seam, answering a recording delegate.
#include "app/interface/prompts/IdentityWindowController.h"
#include "app/interface/prompts/PasswordWindowController.h"
#include "app/interface/prompts/StringRequestWindowController.h"
#include "app/interface/prompts/UpdateUserPassWindowController.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>

namespace {

// Pins down what the credential prompts send back to whoever asked, and how many times. A test
// hands a requester to setDelegate, shows the window, fills and clicks its widgets, then compares
// the delegate's calls: a list of strings, one per answer, made of the call's name and its
// arguments joined by spaces. The list keeps growing, so tests that compare it whole after a
// further round clear it first. A table of prompt kinds runs one scenario, two requesters sharing
// a window, over five prompt classes through their common base.
template <typename Widget> Widget* child(QWidget& window, const char* name) {
    // The lookup matches the widget's class as well as its object name, so renaming a widget or
    // changing its type gives null here. Callers use the result at once, so the name has to exist
    // in the window they pass.
    auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Replaces the field's whole text instead of adding to it. setText emits textChanged but not
// textEdited, so a prompt that reacted to textEdited would not notice this input.
void type(QWidget& window, const char* field, const QString& text) {
    child<QLineEdit>(window, field)->setText(text);
}

// click() emits its signal before it returns, which lets the tests check the delegate's calls on
// the next line. On a disabled button it does nothing.
void press(QWidget& window, const char* button) {
    child<QPushButton>(window, button)->click();
}

class UsernamePasswordPromptTest : public PromptTest {
protected:
    // Declared before the prompt, so it is destroyed after it: the recorder still exists while the
    // window is being torn down.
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
    // The password is still empty, so the pair is incomplete: the requester is told to disconnect,
    // the request stays open, and "alice" must not be remembered although RememberUsername is on.
    press(*m_prompt, "okButton");
    EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("disconnect")});
    EXPECT_TRUE(m_prompt->isVisible());
    EXPECT_EQ(preferences()->stringForKey(QStringLiteral("LastUsername")), QStringLiteral(""));
    // The owner closes it when the connection goes down: the empty pair, once.
    m_prompt->close();
    m_prompt->close();
    // The three spaces are the separators around two empty arguments: name, empty user name, empty
    // password, reference. One such entry after two closes shows that the second close finds
    // nothing left to answer.
    EXPECT_EQ(m_delegate->calls, (QStringList{QStringLiteral("disconnect"),
                                              QStringLiteral("sendUsername   auth_token_login")}));
}

TEST_F(UsernamePasswordPromptTest, OKSendsTheTypedPairOnceAndRemembersTheUserName) {
    preferences()->setBool(true, QStringLiteral("RememberUsername"));
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    EXPECT_EQ(child<QLabel>(*m_prompt, "messageText")->text(), QStringLiteral("ASKGENERICPASS"));
    type(*m_prompt, "usernameField", QStringLiteral("alice"));
    // The literal is the ten characters pa\ss"word. This prompt has to pass them on unescaped,
    // unlike the password prompt, which escapes backslashes and quotes.
    type(*m_prompt, "passwordField", QStringLiteral("pa\\ss\"word"));
    press(*m_prompt, "okButton");
    EXPECT_FALSE(m_prompt->isVisible());
    // The request was already answered by OK, so this close must not add the empty pair that
    // closing an open request sends.
    m_prompt->close();
    EXPECT_EQ(m_delegate->calls,
              QStringList{QStringLiteral("sendUsername alice pa\\ss\"word auth_token_login")});
    EXPECT_EQ(preferences()->stringForKey(QStringLiteral("LastUsername")), QStringLiteral("alice"));
}

TEST_F(UsernamePasswordPromptTest, CancelAndTheTitleBarCloseAnswerTheEmptyPairExactlyOnce) {
    for (const bool cancel : {true, false}) {
        m_delegate->calls.clear();
        // Both rounds use the same window, so this also shows that an answered prompt can be set
        // up again for a new request.
        m_prompt->setDelegate(m_delegate, QStringLiteral("http_proxy"));
        m_prompt->showWindow();
        if (cancel) {
            press(*m_prompt, "cancelButton");
        } else {
            m_prompt->close();
        }
        // In the cancel round this closes a window that Cancel has already dealt with, in the
        // other round it is a second close; neither may add an answer.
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
        // The window is never shown here, so each set-up takes effect at once instead of waiting
        // behind the one before. The reference is matched by its exact spelling: "HTTP Proxy" gets
        // the proxy message, while "http_proxy" falls back to the generic one.
        m_prompt->setDelegate(m_delegate, QString::fromLatin1(c.reference));
        EXPECT_EQ(child<QLabel>(*m_prompt, "messageText")->text(), QString::fromLatin1(c.message));
    }
}

/// One kind of credential prompt: how it is made, set up for a requester, answered with a
/// requester's own text, and what that requester then receives.
struct PromptKind {
    const char* name;
    std::function<std::unique_ptr<PromptWindow>()> make;
    std::function<void(PromptWindow&, const std::shared_ptr<RecordingPromptDelegate>&)> setUp;
    std::function<void(PromptWindow&, const QString&)> fill;
    // Reads back what the window holds now, so a test can tell whether a second requester's set-up
    // disturbed the first one's input.
    std::function<QString(PromptWindow&)> filled;
    // Builds the delegate call expected for a text. For the user name prompt, "lab-secret" gives
    // "sendUsername lab-secret-user lab-secret auth_token_login".
    std::function<QString(const QString&)> answer;
};

// The lambda returns a pointer to the concrete prompt, and std::function converts it to one to the
// base, so Prompt must derive from PromptWindow. The caller owns the window.
template <typename Prompt> std::function<std::unique_ptr<PromptWindow>()> maker() {
    return [] { return Prompt::createWindow(); };
}

void typePassword(PromptWindow& window, const QString& text) {
    type(window, "passwordField", text);
}
QString typedPassword(PromptWindow& window) {
    return child<QLineEdit>(window, "passwordField")->text();
}
void typePair(PromptWindow& window, const QString& text) {
    // The suffix makes the two fields differ, so an answer with user name and password swapped
    // would not match.
    type(window, "usernameField", text + QStringLiteral("-user"));
    typePassword(window, text);
}
// Each requester picks the identity named after its text ("office…" or "lab…").
const QList<QFKeychainIdentityEntry> kIdentities{{QStringLiteral("Office"), "office-id"},
                                                 {QStringLiteral("Lab"), "lab-id"}};
// The indexes follow the order of kIdentities: a text starting with "o" picks entry 0, Office, and
// other texts pick entry 1, Lab. Reordering that list breaks this mapping.
void chooseIdentity(PromptWindow& window, const QString& text) {
    child<QComboBox>(window, "detectedNamesMenu")
        ->setCurrentIndex(text.startsWith(QLatin1Char('o')) ? 0 : 1);
}
QString chosenIdentity(PromptWindow& window) {
    return child<QComboBox>(window, "detectedNamesMenu")->currentData().toString();
}

QList<PromptKind> promptKinds() {
    return {
        {"user name", maker<UsernamePasswordWindowController>(),
         [](PromptWindow& w, const auto& d) {
             // The cast is unchecked. It holds because the same row's maker creates this very
             // class, so the two must be changed together, here and in the other rows.
             static_cast<UsernamePasswordWindowController&>(w).setDelegate(
                 d, QStringLiteral("auth_token_login"));
         },
         typePair, typedPassword,
         [](const QString& t) {
             // A single arg() call replaces both %1 markers with the same text.
             return QStringLiteral("sendUsername %1-user %1 auth_token_login").arg(t);
         }},
        {"password", maker<PasswordWindowController>(),
         [](PromptWindow& w, const auto& d) {
             static_cast<PasswordWindowController&>(w).setDelegate(d,
                                                                   QStringLiteral("Private Key"));
         },
         typePassword, typedPassword,
         [](const QString& t) { return QStringLiteral("sendPassword %1 Private Key").arg(t); }},
        {"string", maker<StringRequestWindowController>(),
         [](PromptWindow& w, const auto& d) {
             static_cast<StringRequestWindowController&>(w).setDelegate(
                 d, QStringLiteral("challenge-7"), QStringLiteral("Enter the code"));
         },
         typePassword, typedPassword,
         [](const QString& t) {
             // This set-up passes no user name, which the recorder writes as <nil>.
             return QStringLiteral("sendChallengeResponse <nil> %1 challenge-7").arg(t);
         }},
        {"update", maker<UpdateUserPassWindowController>(),
         [](PromptWindow& w, const auto& d) {
             static_cast<UpdateUserPassWindowController&>(w).setDelegate(d);
         },
         typePair, typedPassword,
         [](const QString& t) {
             return QStringLiteral("sendUsernameAndPassword %1-user %1").arg(t);
         }},
        {"identity", maker<IdentityWindowController>(),
         [](PromptWindow& w, const auto& d) {
             static_cast<IdentityWindowController&>(w).setDelegate(d, kIdentities);
         },
         chooseIdentity, chosenIdentity,
         [](const QString& t) {
             // Keeps what stands before the first hyphen: "office-secret" becomes "office" and so
             // "office-id", the id of the entry chosenIdentity's menu had selected.
             return QStringLiteral("userSelectedIdentity %1-id NO")
                 .arg(t.left(t.indexOf(QLatin1Char('-'))));
         }},
    };
}

TEST_F(PromptTest, ASecondRequesterWaitsItsTurnAndNeverTakesOverTheFirstOnesPrompt) {
    for (const PromptKind& kind : promptKinds()) {
        auto office = std::make_shared<RecordingPromptDelegate>();
        // The window title is expected to show this name, which tells the test whose request is on
        // screen.
        office->name = QStringLiteral("Office");
        auto lab = std::make_shared<RecordingPromptDelegate>();
        lab->name = QStringLiteral("Lab");
        const auto prompt = kind.make();
        kind.setUp(*prompt, office);
        prompt->showWindow();
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Office")) << kind.name;
        kind.fill(*prompt, QStringLiteral("office-secret"));
        const QString typedForOffice = kind.filled(*prompt);

        // Lab asks while Office's request is open: nothing of Office's window changes.
        kind.setUp(*prompt, lab);
        prompt->showWindow();
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Office")) << kind.name;
        EXPECT_EQ(kind.filled(*prompt), typedForOffice) << kind.name;
        EXPECT_TRUE(office->calls.isEmpty())
            << kind.name << ": " << office->calls.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(lab->calls.isEmpty()) << kind.name;

        // The click has to do two things in order: answer Office with Office's text, then bring up
        // the waiting request. Lab's list stays empty because its own answer has not been given
        // yet.
        press(*prompt, "okButton");
        EXPECT_EQ(office->calls, QStringList{kind.answer(QStringLiteral("office-secret"))})
            << kind.name;
        EXPECT_TRUE(lab->calls.isEmpty()) << kind.name << ": Office's answer reached Lab";

        // Then Lab's turn, in the same window, titled for Lab.
        EXPECT_TRUE(prompt->isVisible()) << kind.name;
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Lab")) << kind.name;
        kind.fill(*prompt, QStringLiteral("lab-secret"));
        press(*prompt, "okButton");
        EXPECT_EQ(lab->calls, QStringList{kind.answer(QStringLiteral("lab-secret"))}) << kind.name;
        // Still one call: Lab's answer must not go to the earlier requester as well.
        EXPECT_EQ(office->calls.size(), 1) << kind.name;
        EXPECT_FALSE(prompt->isVisible()) << kind.name;
    }
}

TEST_F(UsernamePasswordPromptTest, PrefilledPasswordTurnsRememberOnOnlyWithKeychainSupport) {
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"), QStringLiteral("alice"),
                          QStringLiteral("stored"));
    // The pointer stays good for the second half because setDelegate updates the same window's
    // checkbox and does not rebuild it.
    auto* remember = child<QCheckBox>(*m_prompt, "rememberInKeychain");
    EXPECT_TRUE(remember->isChecked());
    EXPECT_TRUE(remember->isEnabled());

    // The preference changes while the window already exists, so the next setDelegate has to read
    // it afresh. A stored password alone must then no longer tick the box.
    preferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"), QStringLiteral("alice"),
                          QStringLiteral("stored"));
    EXPECT_FALSE(remember->isChecked()) << "nothing may be stored without keychain support";
    EXPECT_FALSE(remember->isEnabled());
}

TEST_F(UsernamePasswordPromptTest, TheNextAnswerSeamDrivesThePromptLikeTheUser) {
    // The answer is static and must be in place before showWindow, which applies it without a
    // click from the test. Fields are keyed by object name, and true as the first member means OK.
    PromptWindow::setNextAnswer({true,
                                 {{QStringLiteral("usernameField"), QStringLiteral("carol")},
                                  {QStringLiteral("passwordField"), QStringLiteral("pw")}},
                                 false});
    m_prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    EXPECT_EQ(m_delegate->calls,
              QStringList{QStringLiteral("sendUsername carol pw auth_token_login")});
    EXPECT_FALSE(m_prompt->isVisible());

    // With false as the first member the prompt is answered as if by Cancel, so the empty pair is
    // sent.
    PromptWindow::setNextAnswer({false, {}, std::nullopt});
    m_prompt->setDelegate(m_delegate, QStringLiteral("http_proxy"));
    m_prompt->showWindow();
    EXPECT_EQ(m_delegate->calls.last(), QStringLiteral("sendUsername   http_proxy"));
    // The list was not cleared in between, so two entries mean one answer for each showing.
    EXPECT_EQ(m_delegate->calls.size(), 2);
}

TEST_F(UsernamePasswordPromptTest, AnswersNothingToADelegateThatWentAway) {
    auto gone = std::make_shared<RecordingPromptDelegate>();
    m_prompt->setDelegate(gone, QStringLiteral("auth_token_login"));
    m_prompt->showWindow();
    // Drops the test's reference while the request is open. The recorder's list can't be read
    // after this, so what is checked is that Cancel still closes the window with nobody to answer.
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
    // The typed text is the five characters a\b"c, and seven are sent, a\\b\"c: a backslash goes
    // before each backslash and each quote.
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("sendPassword a\\\\b\\\"c Private Key")});
    // A backslash followed by a quote shows the order of escaping: two characters become four.
    // Escaping quotes first and backslashes afterwards would double the added backslash too and
    // give five.
    EXPECT_EQ(PasswordWindowController::escapedForQuotedLine(QStringLiteral("\\\"")).size(), 4);

    delegate->calls.clear();
    prompt->setDelegate(delegate, QStringLiteral("Private Key"));
    prompt->showWindow();
    // The earlier secret must be gone once the window is set up again, even for the same
    // requester.
    EXPECT_EQ(child<QLineEdit>(*prompt, "passwordField")->text(), QString());
    // Cancel here asks for a disconnect, where the user name prompt sends an empty answer. The
    // close that follows must not repeat it.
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
    // The response goes out between the user name and the reference, with its backslash and quote
    // unescaped.
    EXPECT_EQ(delegate->calls,
              QStringList{QStringLiteral("sendChallengeResponse alice 12\\34\"56 challenge-7")});

    delegate->calls.clear();
    // The shorter set-up names no user, and "alice" from the previous request must not linger: the
    // answer below carries <nil>.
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
    // Something is typed before Cancel so that an answer sent by mistake would have content to
    // show. Cancel must not send a disconnect either, unlike the password and string prompts.
    type(*prompt, "usernameField", QStringLiteral("feed"));
    press(*prompt, "cancelButton");
    EXPECT_TRUE(delegate->calls.isEmpty());

    prompt->setDelegate(delegate);
    prompt->showWindow();
    type(*prompt, "usernameField", QStringLiteral("feed"));
    type(*prompt, "passwordField", QStringLiteral("pw"));
    press(*prompt, "okButton");
    // The list was not cleared after the cancelled round, so a single entry also confirms that
    // nothing from that round arrived late.
    EXPECT_EQ(delegate->calls, QStringList{QStringLiteral("sendUsernameAndPassword feed pw")});
}

} // namespace
