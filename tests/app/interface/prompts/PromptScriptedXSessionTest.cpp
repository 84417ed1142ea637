// A prompt that a script's Connect opens takes no key the user types meanwhile. In a real X session
// with a tray host (Xvfb, openbox, trayer), the user types prose with Returns and spaces while a
// script connects Office through the application's session-bus interface: with no window of any
// program focused (the keys go nowhere), once after the tray menu closed and once after the user
// closed their last window, or into a plain X window that tells the window manager nothing of its
// user's actions (as xterm does). The credential prompt that the real helper's question opens
// meanwhile gets none of the keys, and the attempt does not end by itself: once the typing is over
// the prompt still waits, and the user turns to it and logs in. Skips where the X tools are not
// installed, and needs root for the namespaces.
#include "tests/app/interface/ApplicationXSession.h"
#include "tests/app/interface/TypedPrograms.h"

#include <QFile>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::TypedProgram;

enum class Keyboard {
    afterTheTrayMenu,   ///< the tray menu opened and closed; no window had the keyboard yet
    afterTheLastWindow, ///< the user's last window closed under their hands
    withAPlainWindow,   ///< a plain X window has it
};

struct KeyboardWith {
    const char* label;
    Keyboard keyboard;
};

class PromptScriptedXSessionTest : public ApplicationXSessionTest,
                                   public ::testing::WithParamInterface<KeyboardWith> {
protected:
    QString activeWindow() const {
        return xdotool({QStringLiteral("getactivewindow")}).value_or(QString());
    }
};

TEST_P(PromptScriptedXSessionTest, ItsPromptTakesNoKeyAndWaitsForTheUser) {
    ASSERT_NO_FATAL_FAILURE(writeProfile(false));
    ASSERT_NO_FATAL_FAILURE(startServerHelperAndSession());
    ASSERT_NO_FATAL_FAILURE(launchToTheTray());
    const QString& icon = m_icon;
    OstrelleServerProcess& server = *m_server;
    ASSERT_TRUE(eventually([] {
        return connectionState() == QStringLiteral("(<'Disconnected'>,)");
    })) << "the scripting interface did not come: "
        << connectionState().toStdString();

    std::unique_ptr<TypedProgram> program;
    QString programWindow;
    switch (GetParam().keyboard) {
    case Keyboard::afterTheTrayMenu:
        ASSERT_TRUE(openMenu(icon));
        ASSERT_TRUE(choose(icon, {QStringLiteral("Escape")}));
        break;
    case Keyboard::afterTheLastWindow: {
        TypedProgram last(m_environment, TypedProgram::Kind::plainWindow, QStringLiteral("Last"));
        const QString lastWindow = last.window(m_session);
        ASSERT_FALSE(lastWindow.isEmpty());
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), lastWindow}));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+F4")}));
        ASSERT_TRUE(last.program().waitForExit(10s)) << "the window did not close";
        break;
    }
    case Keyboard::withAPlainWindow:
        program = std::make_unique<TypedProgram>(m_environment, TypedProgram::Kind::plainWindow,
                                                 QStringLiteral("Notes"));
        programWindow = program->window(m_session);
        ASSERT_FALSE(programWindow.isEmpty());
        ASSERT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), programWindow}));
        break;
    }

    // The user types for seconds; the script connects once the typing has begun.
    xsession::Typist typist(m_environment);
    typist.type(4);
    if (program) {
        ASSERT_TRUE(eventually([&] { return program->holds() > 0; }, 10s));
    }
    ASSERT_TRUE(connectByScript(QStringLiteral("Office"))) << "the scripting Connect failed";
    const QString prompt = newWindow({icon});
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
    const int typedBeforeThePrompt = program ? program->holds() : 0;
    ASSERT_TRUE(typist.waitForFinished());
    if (program) {
        EXPECT_LT(typedBeforeThePrompt, typist.keys()) << "the prompt opened after the typing";
        EXPECT_TRUE(eventually([&] { return program->holds() == typist.keys(); }, 10s))
            << "Notes holds " << program->holds() << " of " << typist.keys() << " keys";
        EXPECT_EQ(activeWindow(), programWindow);
    }

    // The attempt still waits for its answer; the server saw no login.
    EXPECT_TRUE(applicationWindows().contains(prompt)) << "the prompt closed";
    EXPECT_NE(connectionState(), QStringLiteral("(<'Disconnected'>,)"));
    EXPECT_EQ(server.eventLine(QStringLiteral("LOGIN")), QString())
        << server.events().toStdString();

    // The user turns to it with a click on its title bar and logs in: its fields held nothing.
    ASSERT_TRUE(m_session.turnTo(prompt)) << activeWindow().toStdString() << " has the keyboard";
    ASSERT_NO_FATAL_FAILURE(typeTheLogin());
    EXPECT_TRUE(server.waitForEvent(QStringLiteral("TUNNEL_UP"), 60s))
        << server.events().toStdString();
    EXPECT_NE(server.eventLine(QStringLiteral("LOGIN user=alice result=accepted")), QString())
        << server.events().toStdString();
}

const KeyboardWith kKeyboards[] = {
    {"AfterTheTrayMenuClosed", Keyboard::afterTheTrayMenu},
    {"AfterTheLastWindowClosed", Keyboard::afterTheLastWindow},
    {"APlainWindowHasTheKeyboard", Keyboard::withAPlainWindow},
};

INSTANTIATE_TEST_SUITE_P(Keyboard, PromptScriptedXSessionTest, ::testing::ValuesIn(kKeyboards),
                         [](const ::testing::TestParamInfo<KeyboardWith>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
