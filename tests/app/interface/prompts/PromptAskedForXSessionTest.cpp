// A prompt the user just asked for takes the keyboard; one they did not, leaves it where it is. In
// a real X session with a tray host (Xvfb, openbox, trayer), the user works in another program
// ("Notes": a Qt editor, which tells the window manager when its user last acted, or a plain X
// window, which tells nothing, as xterm does) and chooses Connect from the application's tray menu,
// which takes no keyboard of its own: Notes keeps it. The credential prompt that the real helper's
// question then opens gets the keyboard when the user did nothing since, and typing goes into it,
// a fast typist's too, from the moment they can have seen it.
// It opens beside without the keyboard, and not one key reaches it, when the user typed on in
// Notes, or turned to another window, before it opened (the question held back by the profile's
// pre-connect script until the test lets it go), and when it is another connection's. The trust
// panel that follows the login, a question of the server's, never takes the keyboard. Skips where
// the X tools are not installed, and needs root for the namespaces.
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/interface/ApplicationXSession.h"
#include "tests/app/interface/TypedPrograms.h"

#include <QFile>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;
using xsession::TypedProgram;

class PromptAskedForXSessionTest : public ApplicationXSessionTest {
protected:
    /// The connections in the menus: Office first, then Lab.
    void orderOfficeFirst() {
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        const auto item = [](const QString& id) {
            return QVariantMap{{QStringLiteral("type"), QStringLiteral("ostrellessl")},
                               {QStringLiteral("name"), id},
                               {QStringLiteral("children"), QVariantList()}};
        };
        const auto settings = QFPreferences::userPreferences();
        settings->setObject(QVariantList{item(QStringLiteral("1")), item(QStringLiteral("2"))},
                            QStringLiteral("ConnectionOrder"));
        const bool written = settings->synchronize().ok();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(written);
    }

    /// The server, the helper, the session with its tray host, Notes (of `kind`) with the keyboard
    /// and "draft" typed into it, and the application's tray icon.
    void startWithNotesInUse(TypedProgram::Kind kind) {
        ASSERT_NO_FATAL_FAILURE(startServerHelperAndSession());
        m_notes = std::make_unique<TypedProgram>(m_environment, kind, QStringLiteral("Notes"));
        m_notesWindow = m_notes->window(m_session);
        ASSERT_FALSE(m_notesWindow.isEmpty());
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_notesWindow}));
        ASSERT_TRUE(type(QStringLiteral("draft")));
        ASSERT_TRUE(eventually([&] { return m_notes->holds() == 5; }));

        ASSERT_NO_FATAL_FAILURE(launchToTheTray());
    }

    /// Types `text` into whichever window has the keyboard, at a typist's pace.
    bool type(const QString& text) const {
        return xdotool(
                   {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), text})
            .has_value();
    }
    bool press(const QString& key) const {
        return xdotool({QStringLiteral("key"), key}).has_value();
    }
    QString activeWindow() const {
        return xdotool({QStringLiteral("getactivewindow")}).value_or(QString());
    }
    /// The user types the credentials into the window with the keyboard; `afterAMoment`: once
    /// they have read it for a second and a half.
    void typeCredentials(bool afterAMoment = false) const {
        if (afterAMoment) {
            ASSERT_TRUE(xdotool({QStringLiteral("sleep"), QStringLiteral("1.5")}));
        }
        ASSERT_TRUE(type(kUser));
        ASSERT_TRUE(press(QStringLiteral("Tab")));
        ASSERT_TRUE(type(kPassword));
        ASSERT_TRUE(press(QStringLiteral("Return")));
    }
    void expectLoggedIn() const {
        EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_UP"), 60s))
            << m_server->events().toStdString();
        EXPECT_NE(m_server->eventLine(QStringLiteral("LOGIN user=alice result=accepted")),
                  QString());
    }
    /// Connect > Connect Office; the credential prompt that opens for it.
    QString connectAndAwaitThePrompt() const {
        if (!connectFromTheTray(m_icon)) {
            ADD_FAILURE() << "the Connect submenu did not open";
            return {};
        }
        return newWindow({m_icon});
    }

    std::unique_ptr<TypedProgram> m_notes;
    QString m_notesWindow;
};

class PromptAskedForInProgramXSessionTest
    : public PromptAskedForXSessionTest,
      public ::testing::WithParamInterface<TypedProgram::Kind> {};

TEST_P(PromptAskedForInProgramXSessionTest, ThePromptOfAConnectChosenInTheTrayTakesTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse(GetParam()));

    // The user chooses Connect > Connect Office and waits; Notes keeps the keyboard meanwhile.
    const QString prompt = connectAndAwaitThePrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt: the tray did not connect Office";
    ASSERT_TRUE(eventually([&] { return activeWindow() == prompt; }, 10s))
        << "the prompt opened without the keyboard; " << activeWindow().toStdString()
        << " has it (Notes: " << m_notesWindow.toStdString() << ")";

    // What the user types once they have read it goes into the prompt, with no click on it first.
    ASSERT_NO_FATAL_FAILURE(typeCredentials(true));
    expectLoggedIn();
    EXPECT_EQ(m_notes->holds(), 5) << "keys meant for the prompt went to Notes";
}

TEST_P(PromptAskedForInProgramXSessionTest, AFastTypistsLoginGoesIntoThePromptTheyAskedFor) {
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse(GetParam()));
    const QString prompt = connectAndAwaitThePrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt: the tray did not connect Office";

    // The user sees it come and types at once, at 15 keys a second: every key is theirs.
    ASSERT_TRUE(xdotool({QStringLiteral("sleep"), QStringLiteral("0.3")}));
    const auto typeQuickly = [&](const QString& text) {
        // xdotool types a key about every half of its delay, and a few milliseconds more.
        return xdotool(
                   {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("115"), text})
            .has_value();
    };
    ASSERT_TRUE(typeQuickly(kUser));
    ASSERT_TRUE(press(QStringLiteral("Tab")));
    ASSERT_TRUE(typeQuickly(kPassword));
    ASSERT_TRUE(press(QStringLiteral("Return")));
    expectLoggedIn();
    EXPECT_EQ(m_notes->holds(), 5) << "keys meant for the prompt went to Notes";
}

INSTANTIATE_TEST_SUITE_P(Programs, PromptAskedForInProgramXSessionTest,
                         ::testing::Values(TypedProgram::Kind::editor,
                                           TypedProgram::Kind::plainWindow),
                         [](const ::testing::TestParamInfo<TypedProgram::Kind>& info) {
                             return std::string(xsession::kindName(info.param));
                         });

TEST_F(PromptAskedForXSessionTest, TheTrustPanelAfterTheLoginTakesNoKeyboard) {
    // The application trusts the system's authorities only: the test's server is a stranger.
    m_environment.remove(QStringLiteral("SSL_CERT_FILE"));
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse(TypedProgram::Kind::editor));
    const QString prompt = connectAndAwaitThePrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
    ASSERT_TRUE(eventually([&] { return activeWindow() == prompt; }, 10s));
    ASSERT_NO_FATAL_FAILURE(typeCredentials(true));

    // The login's server is not verified: the panel asks, beside the window with the keyboard.
    const QString panel = newWindow({m_icon, prompt});
    ASSERT_FALSE(panel.isEmpty()) << "no trust panel";
    ASSERT_TRUE(eventually([&] { return activeWindow() == m_notesWindow; }, 10s))
        << activeWindow().toStdString() << " has the keyboard";
    const int before = m_notes->holds();
    ASSERT_TRUE(type(QStringLiteral(" ok")));
    ASSERT_TRUE(press(QStringLiteral("Return")));
    EXPECT_TRUE(eventually([&] { return m_notes->holds() == before + 4; }, 10s))
        << "Notes holds " << m_notes->holds() << " of " << before + 4;
    EXPECT_EQ(activeWindow(), m_notesWindow);
    EXPECT_EQ(m_server->eventLine(QStringLiteral("LOGIN")), QString())
        << m_server->events().toStdString();

    // The user turns to the panel and continues.
    ASSERT_TRUE(answerAlert(panel));
    expectLoggedIn();
}

TEST_F(PromptAskedForXSessionTest, AnotherConnectionsPromptIsNotTheOneAskedFor) {
    // Office's question waits for its gate; Lab asks at once.
    ASSERT_NO_FATAL_FAILURE(writeProfile(true));
    ASSERT_NO_FATAL_FAILURE(writeProfile(false, QStringLiteral("Lab"), QStringLiteral("2")));
    ASSERT_NO_FATAL_FAILURE(orderOfficeFirst());
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse(TypedProgram::Kind::editor));
    ASSERT_TRUE(connectFromTheTray(m_icon)) << "the Connect submenu did not open";

    // A script connects Lab while the user waits for Office: Lab's prompt is no answer to the
    // user's Connect, and opens beside Notes without the keyboard.
    ASSERT_TRUE(connectByScript(QStringLiteral("Lab"))) << "the scripting Connect failed";
    const QString lab = newWindow({m_icon});
    ASSERT_FALSE(lab.isEmpty()) << "no credentials prompt for Lab";
    EXPECT_FALSE(eventually([&] { return activeWindow() != m_notesWindow; }, 3s))
        << "Lab's prompt took the keyboard: " << activeWindow().toStdString() << " has it";

    // Office's own prompt is the answer, and takes the keyboard.
    openGate();
    const QString office = newWindow({m_icon, lab});
    ASSERT_FALSE(office.isEmpty()) << "no credentials prompt for Office";
    ASSERT_TRUE(eventually([&] { return activeWindow() == office; }, 10s))
        << activeWindow().toStdString() << " has the keyboard, not Office's prompt";
    ASSERT_NO_FATAL_FAILURE(typeCredentials(true));
    expectLoggedIn();
    EXPECT_EQ(m_notes->holds(), 5);
}

enum class Meanwhile {
    typingRightAfterConnect, ///< typing in Notes from the Connect on; the prompt comes at once
    typingThroughTheOpening, ///< still typing in Notes when the prompt opens
    typingThenResting,       ///< a line in Notes, a rest, then the prompt
    turningToAnotherWindow,  ///< another program's window gets the keyboard, not a key yet
};

struct Elsewhere {
    const char* label;
    Meanwhile meanwhile;
    TypedProgram::Kind program;
};

class PromptAskedForThenElsewhereXSessionTest : public PromptAskedForXSessionTest,
                                                public ::testing::WithParamInterface<Elsewhere> {};

TEST_P(PromptAskedForThenElsewhereXSessionTest, ThePromptLeavesTheKeyboardWhereTheUserIs) {
    const Meanwhile meanwhile = GetParam().meanwhile;
    ASSERT_NO_FATAL_FAILURE(writeProfile(meanwhile != Meanwhile::typingRightAfterConnect));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse(GetParam().program));
    std::unique_ptr<TypedProgram> journal;
    QString journalWindow;
    if (meanwhile == Meanwhile::turningToAnotherWindow) {
        journal = std::make_unique<TypedProgram>(m_environment, GetParam().program,
                                                 QStringLiteral("Journal"));
        journalWindow = journal->window(m_session);
        ASSERT_FALSE(journalWindow.isEmpty());
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_notesWindow}));
    }
    // While the connection gets ready to ask, the user goes on elsewhere: Return and Space there
    // would answer a prompt that took the keyboard.
    xsession::Typist typist(m_environment);
    TypedProgram& typedInto = journal ? *journal : *m_notes;
    const int held = typedInto.holds() > 0 ? typedInto.holds() : 0;
    if (meanwhile == Meanwhile::typingRightAfterConnect) {
        // The prompt comes before the user's first key and takes the keyboard; they type on the
        // moment it does, without having seen it, a line and Return after another.
        ASSERT_TRUE(typist.typeWhenTheKeyboardMoves(4)) << "the typist is not ready";
    }
    ASSERT_TRUE(connectFromTheTray(m_icon)) << "the Connect submenu did not open";
    QString prompt;
    switch (meanwhile) {
    case Meanwhile::typingRightAfterConnect:
        // The keys the user types on without having seen it are not its.
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        ASSERT_TRUE(typist.waitForFinished());
        EXPECT_EQ(m_notes->holds(), held) << "the prompt did not take the keyboard";
        break;
    case Meanwhile::typingThroughTheOpening:
        // The question comes once the first key is in Notes; the typing goes on for seconds.
        typist.type(4);
        ASSERT_TRUE(eventually([&] { return m_notes->holds() > held; }, 10s))
            << activeWindow().toStdString() << " has the keyboard";
        openGate();
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        EXPECT_LT(m_notes->holds(), held + typist.keys())
            << "the prompt opened after the typing ended";
        break;
    case Meanwhile::typingThenResting:
        typist.type(1);
        ASSERT_TRUE(typist.waitForFinished());
        ASSERT_TRUE(eventually([&] { return m_notes->holds() == held + typist.keys(); }, 10s))
            << "Notes holds " << m_notes->holds() << " of " << held + typist.keys() << "; "
            << activeWindow().toStdString() << " has the keyboard";
        openGate();
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        typist.type(1);
        break;
    case Meanwhile::turningToAnotherWindow:
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), journalWindow}));
        openGate();
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        typist.type(1);
        break;
    }
    ASSERT_TRUE(typist.waitForFinished());

    // Every key went where the user typed (or, once the prompt had taken the keyboard, nowhere);
    // the prompt got none, and answered nothing.
    if (meanwhile != Meanwhile::typingRightAfterConnect) {
        EXPECT_TRUE(eventually([&] { return typedInto.holds() == held + typist.keys(); }, 10s))
            << typedInto.title().toStdString() << " holds " << typedInto.holds() << " of "
            << held + typist.keys() << " keys";
        EXPECT_EQ(activeWindow(), journal ? journalWindow : m_notesWindow);
    }
    if (journal) {
        EXPECT_EQ(m_notes->holds(), 5);
    }
    EXPECT_EQ(m_server->eventLine(QStringLiteral("LOGIN")), QString())
        << m_server->events().toStdString();

    // The attempt still waits for its answer, its fields empty: the user turns to the prompt and
    // gives it.
    ASSERT_TRUE(applicationWindows().contains(prompt)) << "the prompt closed: the attempt ended";
    ASSERT_TRUE(m_session.turnTo(prompt))
        << activeWindow().toStdString() << " has the keyboard, not the prompt";
    ASSERT_NO_FATAL_FAILURE(typeCredentials(meanwhile == Meanwhile::typingRightAfterConnect));
    expectLoggedIn();
}

const Elsewhere kElsewhereMeanwhile[] = {
    {"TypingRightAfterConnect", Meanwhile::typingRightAfterConnect, TypedProgram::Kind::editor},
    {"TypingRightAfterConnectInAPlainWindow", Meanwhile::typingRightAfterConnect,
     TypedProgram::Kind::plainWindow},
    {"TypingThroughItsOpening", Meanwhile::typingThroughTheOpening, TypedProgram::Kind::editor},
    {"TypingAfterConnectThenResting", Meanwhile::typingThenResting, TypedProgram::Kind::editor},
    {"TurningToAnotherWindow", Meanwhile::turningToAnotherWindow, TypedProgram::Kind::editor},
    {"TypingThroughItsOpeningInAPlainWindow", Meanwhile::typingThroughTheOpening,
     TypedProgram::Kind::plainWindow},
    {"TypingAfterConnectThenRestingInAPlainWindow", Meanwhile::typingThenResting,
     TypedProgram::Kind::plainWindow},
    {"TurningToAnotherPlainWindow", Meanwhile::turningToAnotherWindow,
     TypedProgram::Kind::plainWindow},
};

INSTANTIATE_TEST_SUITE_P(Meanwhile, PromptAskedForThenElsewhereXSessionTest,
                         ::testing::ValuesIn(kElsewhereMeanwhile),
                         [](const ::testing::TestParamInfo<Elsewhere>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
