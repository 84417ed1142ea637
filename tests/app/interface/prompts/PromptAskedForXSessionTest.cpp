// A prompt the user just asked for takes the keyboard; one they did not, leaves it where it is. In
// a real X session with a tray host (Xvfb, openbox, trayer), the user works in another program
// ("Notes") and chooses Connect from the application's tray menu, which takes no keyboard of its
// own: Notes keeps it. The credential prompt that the real helper's question then opens gets the
// keyboard when the user did nothing in Notes since, and typing goes into it. It opens beside
// without the keyboard, and not one key reaches it, when the user typed on in Notes, or turned to
// another window, before it opened (the question held back by the profile's pre-connect script
// until the test lets it go). The trust panel that follows the login, a question of the server's,
// never takes the keyboard. Skips where the X tools are not installed, and needs root for the
// namespaces.
#include "tests/app/interface/ApplicationXSession.h"

#include <QFile>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;

/// A program the user types into (the prompt race probe's "notes"), titled `title`.
class Notepad {
public:
    Notepad(const QProcessEnvironment& environment, const QString& title)
        : m_program(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE),
                    {QStringLiteral("notes"), title}, environment),
          m_title(title) {}
    SessionProgram& program() { return m_program; }
    /// How many characters it holds; -1 before it said.
    int holds() {
        const QString count = m_program.lastLineStartingWith(QStringLiteral("NOTES "));
        return count.isEmpty() ? -1 : count.toInt();
    }
    QString title() const { return m_title; }

private:
    SessionProgram m_program;
    const QString m_title;
};

class PromptAskedForXSessionTest : public ApplicationXSessionTest {
protected:
    /// Office's profile in the data folder, its pre-connect script waiting for the gate to open
    /// (at most a minute) when `gated`.
    void writeProfile(bool gated) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
        QDir().mkpath(folder);
        QString profile = QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n")
                              .arg(TestNamespacePair::serverAddress());
        if (gated) {
            const QString script = m_root.file(QStringLiteral("gate.sh"));
            QFile file(script);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("i=0\nwhile [ ! -e '%1' ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                      "i=$((i + 1)); done\n")
                           .arg(gate())
                           .toUtf8());
            profile += QStringLiteral("#tolvane preconnectscript %1\n").arg(script);
        }
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(profile.toUtf8());
    }
    QString gate() const { return m_root.file(QStringLiteral("gate-open")); }
    void openGate() const { QFile(gate()).open(QIODevice::WriteOnly); }

    /// The server, the helper, the session with its tray host, Notes with the keyboard and
    /// "draft" typed into it, and the application's tray icon.
    void startWithNotesInUse() {
        m_server =
            OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser, kPassword);
        ASSERT_NO_FATAL_FAILURE(startHelper());
        ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
        ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";
        m_notes = std::make_unique<Notepad>(m_environment, QStringLiteral("Notes"));
        m_notesWindow = windowOf(*m_notes);
        ASSERT_FALSE(m_notesWindow.isEmpty());
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_notesWindow}));
        ASSERT_TRUE(type(QStringLiteral("draft")));
        ASSERT_TRUE(eventually([&] { return m_notes->holds() == 5; }));

        m_application = launch();
        m_icon = m_session.settledWindow(kApplicationClass);
        ASSERT_FALSE(m_icon.isEmpty()) << "no tray icon: " << m_application->errors().toStdString();
    }
    /// The X window of `notepad` once it is on screen; empty when it did not come.
    QString windowOf(Notepad& notepad) const {
        if (!eventually([&] {
                return notepad.program().lines().contains(QStringLiteral("SHOWN ") +
                                                          notepad.title());
            })) {
            return {};
        }
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--name"), QLatin1Char('^') + notepad.title() + u'$'})
            .value_or(QString())
            .section(QLatin1Char('\n'), 0, 0);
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
    /// The user types the credentials into the window with the keyboard.
    void typeCredentials() const {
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

    std::unique_ptr<OstrelleServerProcess> m_server;
    std::unique_ptr<Notepad> m_notes;
    QString m_notesWindow;
    QString m_icon;
};

TEST_F(PromptAskedForXSessionTest, ThePromptOfAConnectChosenInTheTrayTakesTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse());

    // The user chooses Connect > Connect Office and waits; Notes keeps the keyboard meanwhile.
    const QString prompt = connectAndAwaitThePrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt: the tray did not connect Office";
    ASSERT_TRUE(eventually([&] { return activeWindow() == prompt; }, 10s))
        << "the prompt opened without the keyboard; " << activeWindow().toStdString()
        << " has it (Notes: " << m_notesWindow.toStdString() << ")";

    // What the user types now goes into the prompt, with no click on it first.
    ASSERT_NO_FATAL_FAILURE(typeCredentials());
    expectLoggedIn();
    EXPECT_EQ(m_notes->holds(), 5) << "keys meant for the prompt went to Notes";
}

TEST_F(PromptAskedForXSessionTest, TheTrustPanelAfterTheLoginTakesNoKeyboard) {
    // The application trusts the system's authorities only: the test's server is a stranger.
    m_environment.remove(QStringLiteral("SSL_CERT_FILE"));
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse());
    const QString prompt = connectAndAwaitThePrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
    ASSERT_TRUE(eventually([&] { return activeWindow() == prompt; }, 10s));
    ASSERT_NO_FATAL_FAILURE(typeCredentials());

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

enum class Meanwhile {
    typingThroughTheOpening, ///< still typing in Notes when the prompt opens
    typingThenResting,       ///< a line in Notes, a rest, then the prompt
    turningToAnotherWindow,  ///< another program's window gets the keyboard, not a key yet
};

struct Elsewhere {
    const char* label;
    Meanwhile meanwhile;
};

class PromptAskedForThenElsewhereXSessionTest : public PromptAskedForXSessionTest,
                                                public ::testing::WithParamInterface<Elsewhere> {};

TEST_P(PromptAskedForThenElsewhereXSessionTest, ThePromptLeavesTheKeyboardWhereTheUserIs) {
    const Meanwhile meanwhile = GetParam().meanwhile;
    ASSERT_NO_FATAL_FAILURE(writeProfile(true));
    ASSERT_NO_FATAL_FAILURE(startWithNotesInUse());
    std::unique_ptr<Notepad> journal;
    QString journalWindow;
    if (meanwhile == Meanwhile::turningToAnotherWindow) {
        journal = std::make_unique<Notepad>(m_environment, QStringLiteral("Journal"));
        journalWindow = windowOf(*journal);
        ASSERT_FALSE(journalWindow.isEmpty());
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_notesWindow}));
    }
    ASSERT_TRUE(connectFromTheTray(m_icon)) << "the Connect submenu did not open";

    // While the connection gets ready to ask, the user goes on elsewhere: Return and Space there
    // would answer a prompt that took the keyboard.
    const QString prose = QStringLiteral(" the quick brown fox jumps over the lazy dog");
    QProcess typist;
    typist.setProcessEnvironment(m_environment);
    int typed = 0;
    const auto typeProse = [&](int lines) {
        QString command;
        for (int line = 0; line < lines; ++line) {
            command += QStringLiteral("xdotool type --delay 100 '%1' && xdotool key Return && ")
                           .arg(prose);
        }
        typist.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), command + QStringLiteral("true")});
        typed += lines * (static_cast<int>(prose.size()) + 1);
    };
    Notepad& typedInto = journal ? *journal : *m_notes;
    const int held = typedInto.holds() > 0 ? typedInto.holds() : 0;
    QString prompt;
    switch (meanwhile) {
    case Meanwhile::typingThroughTheOpening:
        // The question comes once the first key is in Notes; the typing goes on for seconds.
        typeProse(4);
        ASSERT_TRUE(eventually([&] { return m_notes->holds() > held; }, 10s))
            << activeWindow().toStdString() << " has the keyboard";
        openGate();
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        EXPECT_LT(m_notes->holds(), held + typed) << "the prompt opened after the typing ended";
        break;
    case Meanwhile::typingThenResting:
        typeProse(1);
        ASSERT_TRUE(typist.waitForFinished(60000));
        ASSERT_TRUE(eventually([&] { return m_notes->holds() == held + typed; }, 10s))
            << "Notes holds " << m_notes->holds() << " of " << held + typed << "; "
            << activeWindow().toStdString() << " has the keyboard";
        openGate();
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        typeProse(1);
        break;
    case Meanwhile::turningToAnotherWindow:
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), journalWindow}));
        openGate();
        prompt = newWindow({m_icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        typeProse(1);
        break;
    }
    ASSERT_TRUE(typist.waitForFinished(60000));

    // Every key went where the user typed; the prompt got none, and answered nothing.
    EXPECT_TRUE(eventually([&] { return typedInto.holds() == held + typed; }, 10s))
        << typedInto.title().toStdString() << " holds " << typedInto.holds() << " of "
        << held + typed << " characters";
    if (journal) {
        EXPECT_EQ(m_notes->holds(), 5);
    }
    EXPECT_EQ(activeWindow(), journal ? journalWindow : m_notesWindow);
    EXPECT_EQ(m_server->eventLine(QStringLiteral("LOGIN")), QString())
        << m_server->events().toStdString();

    // The user turns to the prompt and answers it.
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt}));
    ASSERT_NO_FATAL_FAILURE(typeCredentials());
    expectLoggedIn();
}

const Elsewhere kElsewhereMeanwhile[] = {
    {"TypingThroughItsOpening", Meanwhile::typingThroughTheOpening},
    {"TypingAfterConnectThenResting", Meanwhile::typingThenResting},
    {"TurningToAnotherWindow", Meanwhile::turningToAnotherWindow},
};

INSTANTIATE_TEST_SUITE_P(Meanwhile, PromptAskedForThenElsewhereXSessionTest,
                         ::testing::ValuesIn(kElsewhereMeanwhile),
                         [](const ::testing::TestParamInfo<Elsewhere>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
