// What the user types into one window stays there while another window of the application opens,
// in a real X session (Xvfb and openbox). xdotool types as a user would. In the first tests the
// user types Office's user name and password into its prompt, and the probe opens a second window
// mid-typing (a second prompt, a trust panel, the helper-lost alert): Office gets exactly what was
// typed, the second window gets nothing and does not cover the first, and its answer is the one
// the user then gives it with the mouse. In the others the user types prose into another program
// while the application opens a prompt or a trust panel: every key stays in that program, and the
// window is answered once the user turns to it; when that program's window goes away mid-typing
// and the window manager hands the prompt the keyboard, the keys typed on are dropped until the
// user rests. Skips where the X tools are not installed.
#include "tests/app/interface/SessionTest.h"
#include "tests/app/interface/TypedPrograms.h"

#include <QRect>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;

struct RaceCase {
    const char* scenario;
    const char* secondTitle;  ///< how the second window is titled
    const char* closeButton;  ///< the second window's button the user then clicks
    const char* secondAnswer; ///< the one line that answer gives
};

const RaceCase kRaces[] = {
    // Lab's prompt opens at "alic": the "e", the password and Return stay Office's.
    {"second-prompt", "Lab", "cancelButton", "ANSWER Lab sendUsername '' '' auth_token_login"},
    // Lab's trust panel opens at "ali": what follows is Office's, and its Return is no "Continue".
    {"trust-early", "Lab", "cancelButton", "TRUST Lab cancelled"},
    // The panel opens at "office-sec": the Return comes well within its first second.
    {"trust-late", "Lab", "cancelButton", "TRUST Lab cancelled"},
    // The helper goes away at "ali": the typing is Office's, and its Return presses no "Quit".
    {"helper-lost", "Ravelock Pathmoor", "Quit", "QUIT"},
};

/// The session and the helpers both kinds of race share.
class RaceSessionTest : public xsession::SessionTest {
protected:
    /// The X window of the probe titled `title` (the desktop adds " — <application>").
    QString windowTitled(const QString& title) const {
        const auto found = m_session.xdotool(
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QStringLiteral("^%1( |$)").arg(QRegularExpression::escape(title))});
        return found ? found->split(QLatin1Char('\n')).constFirst() : QString();
    }
    /// Lines that begin with `prefix`.
    static QStringList linesStartingWith(SessionProgram& probe, const QString& prefix) {
        QStringList found;
        for (const QString& line : probe.lines()) {
            if (line.startsWith(prefix)) {
                found.append(line);
            }
        }
        return found;
    }
};

class PromptRaceXSessionTest : public RaceSessionTest,
                               public ::testing::WithParamInterface<RaceCase> {};

TEST_P(PromptRaceXSessionTest, TypingReachesOnlyThePromptItWasMeantFor) {
    const RaceCase race = GetParam();
    const QString second = QString::fromLatin1(race.secondTitle);
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    SessionProgram probe(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE),
                         {QString::fromLatin1(race.scenario)}, m_environment);
    const auto output = [&] { return probe.transcript(); };
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("SHOWN Office")); }))
        << output();
    const QString office = windowTitled(QStringLiteral("Office"));
    ASSERT_FALSE(office.isEmpty()) << output();

    // The user clicks into Office's prompt and types at an even pace.
    ASSERT_TRUE(
        m_session.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), office}));
    std::optional<QRect> officeFrame;
    ASSERT_TRUE(eventually([&] { return (officeFrame = m_session.frameOf(office)).has_value(); }));
    // (xdotool's "type" takes every word after it: one call each.)
    const auto type = [&](const QString& text) {
        return m_session.xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("150"), text});
    };
    const auto press = [&](const QString& key) {
        return m_session.xdotool({QStringLiteral("key"), key});
    };
    ASSERT_TRUE(type(QStringLiteral("alice")));
    ASSERT_TRUE(press(QStringLiteral("Tab")));
    ASSERT_TRUE(type(QStringLiteral("office-secret")));
    ASSERT_TRUE(press(QStringLiteral("Return")));

    EXPECT_TRUE(eventually(
        [&] { return !linesStartingWith(probe, QStringLiteral("ANSWER Office")).isEmpty(); }, 20s))
        << output();
    EXPECT_EQ(linesStartingWith(probe, QStringLiteral("ANSWER Office")),
              QStringList{QStringLiteral(
                  "ANSWER Office sendUsername 'alice' 'office-secret' auth_token_login")})
        << output();
    // Nothing typed reached the second window: it has not answered.
    const QString secondAnswer = QString::fromLatin1(race.secondAnswer);
    const QString answerPrefix = secondAnswer.section(QLatin1Char(' '), 0, 1);
    EXPECT_TRUE(linesStartingWith(probe, answerPrefix).isEmpty()) << output();

    // The second window opened beside the first, not over it, and said why it has no keyboard.
    ASSERT_TRUE(eventually([&] {
        return probe.lines().contains(QStringLiteral("SHOWN ") + second);
    })) << output();
    std::optional<QRect> secondFrame;
    ASSERT_TRUE(eventually([&] {
        return (secondFrame = m_session.frameOf(windowTitled(second))).has_value();
    })) << output();
    EXPECT_FALSE(secondFrame->intersects(*officeFrame))
        << "Office at " << officeFrame->x() << "," << officeFrame->y() << " "
        << officeFrame->width() << "x" << officeFrame->height() << ", " << second.toStdString()
        << " at " << secondFrame->x() << "," << secondFrame->y() << " " << secondFrame->width()
        << "x" << secondFrame->height() << "\n"
        << output();
    EXPECT_FALSE(linesStartingWith(probe, QStringLiteral("NOTICE ") + second).isEmpty())
        << output();

    // The user answers the second window with the mouse, once it takes clicks.
    ASSERT_TRUE(eventually([&] {
        return !linesStartingWith(probe, QStringLiteral("ARMED ") + second).isEmpty();
    })) << output();
    const QStringList button =
        probe
            .lastLineStartingWith(
                QStringLiteral("BUTTON %1 %2 ").arg(second, QString::fromLatin1(race.closeButton)))
            .split(QLatin1Char(' '));
    ASSERT_EQ(button.size(), 2) << output();
    ASSERT_TRUE(m_session.xdotool({QStringLiteral("mousemove"), button.at(0), button.at(1),
                                   QStringLiteral("click"), QStringLiteral("1")}));
    EXPECT_TRUE(eventually([&] { return !linesStartingWith(probe, answerPrefix).isEmpty(); }, 20s))
        << output();
    EXPECT_EQ(linesStartingWith(probe, answerPrefix), QStringList{secondAnswer}) << output();
}

INSTANTIATE_TEST_SUITE_P(Races, PromptRaceXSessionTest, ::testing::ValuesIn(kRaces),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             QString name = QString::fromLatin1(info.param.scenario);
                             name.remove(QLatin1Char('-'));
                             return name.toStdString();
                         });

struct ElsewhereCase {
    const char* scenario;
    int openAfter; ///< milliseconds after the first key reached the other program
};

const ElsewhereCase kElsewhere[] = {
    {"elsewhere-prompt", 200},  {"elsewhere-prompt", 900}, {"elsewhere-prompt", 1100},
    {"elsewhere-prompt", 3000}, {"elsewhere-trust", 200},  {"elsewhere-trust", 900},
    {"elsewhere-trust", 1100},  {"elsewhere-trust", 3000},
};

/// Prose with spaces and line ends (Return), each of which could press a button of a window that
/// took the keyboard. Typed at about a key every 50 ms (xdotool's delay of 100 is split between a
/// key's press and its release... and comes out at half of it), it lasts about seven seconds, well
/// past the last opening.
const QStringList kProse{QStringLiteral("the quick brown fox jumps"),
                         QStringLiteral("over the lazy dog again and again"),
                         QStringLiteral("while the kettle boils on the stove"),
                         QStringLiteral("and the cat sleeps by the door")};

/// A shell command that types `lines` into the window with the keyboard, each ended by Return.
/// (xdotool's "type" takes every word after it, and types a line feed as a key no program reads
/// as Return: one call for each line, and one for each Return.)
QString typing(const QStringList& lines) {
    QString command;
    for (const QString& line : lines) {
        command +=
            QStringLiteral("xdotool type --delay 100 '%1' && xdotool key Return && ").arg(line);
    }
    return command + QStringLiteral("true");
}

class PromptElsewhereXSessionTest : public RaceSessionTest,
                                    public ::testing::WithParamInterface<ElsewhereCase> {};

TEST_P(PromptElsewhereXSessionTest, AWindowOpeningWhileTheUserTypesInAnotherProgramTakesNoKey) {
    const ElsewhereCase race = GetParam();
    const bool trust = QString::fromLatin1(race.scenario).endsWith(QLatin1String("trust"));
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    SessionProgram notes(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE), {QStringLiteral("notes")},
                         m_environment);
    SessionProgram probe(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE),
                         {QString::fromLatin1(race.scenario), QString::number(race.openAfter)},
                         m_environment);
    const auto output = [&] {
        return (probe.lines().join(QLatin1Char('\n')) + QStringLiteral("\nerrors:\n") +
                probe.errors() + QStringLiteral("\nnotes: ") +
                notes.lastLineStartingWith(QStringLiteral("NOTES ")))
            .toStdString();
    };
    ASSERT_TRUE(eventually([&] { return notes.lines().contains(QStringLiteral("SHOWN Notes")); }));
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("READY")); }))
        << output();
    const QString notesWindow = windowTitled(QStringLiteral("Notes"));
    ASSERT_FALSE(notesWindow.isEmpty());

    // The user types prose into Notes; the application opens its window that long after the
    // first key arrived there.
    ASSERT_TRUE(m_session.xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), notesWindow}));
    QProcess typist;
    typist.setProcessEnvironment(m_environment);
    typist.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), typing(kProse)});
    ASSERT_TRUE(eventually(
        [&] { return !notes.lastLineStartingWith(QStringLiteral("NOTES ")).isEmpty(); }));
    ASSERT_TRUE(probe.writeLine("GO"));
    ASSERT_TRUE(typist.waitForFinished(60000));
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("SHOWN Lab")); }))
        << output();

    // Every key went to Notes; none reached Lab's window, which answered nothing.
    EXPECT_TRUE(eventually(
        [&] {
            return notes.lastLineStartingWith(QStringLiteral("NOTES ")) ==
                   QString::number(kProse.join(QLatin1Char('\n')).size() + 1);
        },
        10s))
        << output();
    EXPECT_TRUE(linesStartingWith(probe, QStringLiteral("TEXT Lab")).isEmpty()) << output();
    EXPECT_TRUE(linesStartingWith(probe, QStringLiteral("ANSWER Lab")).isEmpty()) << output();
    EXPECT_TRUE(linesStartingWith(probe, QStringLiteral("TRUST Lab")).isEmpty()) << output();

    // It opened beside Notes, saying it opened while the user typed there.
    const QString lab = windowTitled(QStringLiteral("Lab"));
    std::optional<QRect> notesFrame;
    std::optional<QRect> labFrame;
    ASSERT_TRUE(eventually([&] {
        return (notesFrame = m_session.frameOf(notesWindow)).has_value() &&
               (labFrame = m_session.frameOf(lab)).has_value();
    })) << output();
    EXPECT_FALSE(labFrame->intersects(*notesFrame)) << output();
    const QString notice = probe.lastLineStartingWith(QStringLiteral("NOTICE Lab "));
    EXPECT_TRUE(notice.contains(QStringLiteral("Notes"))) << output();

    // The user turns to it, the panel with a click, the prompt with Alt+Tab, and answers it from
    // the keyboard.
    ASSERT_TRUE(m_session.turnTo(lab, trust ? xsession::XSession::Turn::click
                                            : xsession::XSession::Turn::altTab))
        << output();
    const auto type = [&](const QString& text) {
        return m_session.xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), text});
    };
    const auto press = [&](const QString& key) {
        return m_session.xdotool({QStringLiteral("key"), key});
    };
    if (trust) {
        // The panel takes keys once it has had the keyboard a moment; Enter is "Continue".
        ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("KEYS Lab")); }))
            << output();
        ASSERT_TRUE(press(QStringLiteral("Return")));
        EXPECT_TRUE(eventually(
            [&] { return probe.lines().contains(QStringLiteral("TRUST Lab continued")); }, 20s))
            << output();
    } else {
        ASSERT_TRUE(type(QStringLiteral("carol")));
        ASSERT_TRUE(press(QStringLiteral("Tab")));
        ASSERT_TRUE(type(QStringLiteral("lab-secret")));
        ASSERT_TRUE(press(QStringLiteral("Return")));
        EXPECT_TRUE(eventually(
            [&] {
                return probe.lines().contains(QStringLiteral(
                    "ANSWER Lab sendUsername 'carol' 'lab-secret' auth_token_login"));
            },
            20s))
            << output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Openings, PromptElsewhereXSessionTest, ::testing::ValuesIn(kElsewhere),
    [](const ::testing::TestParamInfo<ElsewhereCase>& info) {
        QString name = QString::fromLatin1(info.param.scenario);
        name.remove(QStringLiteral("elsewhere-"));
        return (name + QStringLiteral("At%1ms").arg(info.param.openAfter)).toStdString();
    });

TEST_F(RaceSessionTest, KeysTypedOnIntoAPromptTheWindowManagerFocusedAreDropped) {
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    auto notes = std::make_unique<xsession::TypedProgram>(
        m_environment, xsession::TypedProgram::Kind::plainWindow, QStringLiteral("Notes"));
    const QString notesWindow = notes->window(m_session);
    ASSERT_FALSE(notesWindow.isEmpty());
    SessionProgram probe(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE),
                         {QStringLiteral("elsewhere-prompt"), QStringLiteral("300")},
                         m_environment);
    const auto output = [&] { return probe.transcript(); };
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("READY")); }))
        << output();
    ASSERT_TRUE(m_session.xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), notesWindow}));

    // The user types into Notes; Lab's prompt opens beside it without the keyboard.
    xsession::Typist typist(m_environment);
    typist.type(4);
    ASSERT_TRUE(eventually([&] { return notes->holds() > 0; }, 10s));
    ASSERT_TRUE(probe.writeLine("GO"));
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("SHOWN Lab")); }))
        << output();
    const QString lab = windowTitled(QStringLiteral("Lab"));
    ASSERT_FALSE(lab.isEmpty()) << output();

    // Notes goes away under the user's hands (its program ends); the window manager gives the
    // keyboard to Lab's prompt, and the typing goes on into it.
    notes.reset();
    ASSERT_TRUE(eventually(
        [&] {
            return m_session.xdotool({QStringLiteral("getactivewindow")}).value_or(QString()) ==
                   lab;
        },
        10s))
        << "the window manager gave the keyboard elsewhere: the case does not arise";
    ASSERT_TRUE(typist.waitForFinished());
    EXPECT_TRUE(linesStartingWith(probe, QStringLiteral("TEXT Lab")).isEmpty()) << output();
    EXPECT_TRUE(linesStartingWith(probe, QStringLiteral("ANSWER Lab")).isEmpty()) << output();

    // After a rest of a second and a half, what the user types is the prompt's.
    ASSERT_TRUE(m_session.xdotool({QStringLiteral("sleep"), QStringLiteral("1.5"),
                                   QStringLiteral("type"), QStringLiteral("--delay"),
                                   QStringLiteral("50"), QStringLiteral("carol")}));
    EXPECT_TRUE(eventually(
        [&] { return probe.lines().contains(QStringLiteral("TEXT Lab usernameField carol")); },
        10s))
        << output();
}

} // namespace
