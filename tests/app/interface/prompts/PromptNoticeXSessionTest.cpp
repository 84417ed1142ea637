// A window that opens without the keyboard says why, and says only what is so. In a real X session
// (Xvfb and openbox) the probe opens Lab's credential prompt or an alert while the user is at
// another program ("Notes", a Qt editor or a plain X window), or at no window at all (the window
// manager's own window has the keyboard, as after a tray menu closed). The notice names the
// program only when it is a window the user works in, never the window manager; it says "typing"
// only when keys were typed just before, and "had the keyboard" otherwise. With no window in use
// and no typing, the prompt takes the keyboard and says nothing. Skips where the X tools are not
// installed.
#include "tests/app/interface/SessionTest.h"
#include "tests/app/interface/TypedPrograms.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;
using xsession::TypedProgram;

enum class Notice {
    none,          ///< the window took the keyboard
    hadKeyboard,   ///< "… while “Notes” had the keyboard …"
    typingInNotes, ///< "… while you were typing in “Notes” …"
    typing,        ///< "… while you were typing …", naming no window
};

struct NoticeCase {
    const char* label;
    const char* scenario;                      ///< the probe's
    std::optional<TypedProgram::Kind> program; ///< none: no window has the keyboard
    bool typingThrough;                        ///< else a line typed, then a rest
    Notice notice;
};

const NoticeCase kNotices[] = {
    {"PromptAfterARestInAnEditor", "elsewhere-prompt", TypedProgram::Kind::editor, false,
     Notice::hadKeyboard},
    {"AlertAfterARestInAnEditor", "elsewhere-alert", TypedProgram::Kind::editor, false,
     Notice::hadKeyboard},
    {"PromptAfterARestInAPlainWindow", "elsewhere-prompt", TypedProgram::Kind::plainWindow, false,
     Notice::hadKeyboard},
    {"PromptWhileTypingInAPlainWindow", "elsewhere-prompt", TypedProgram::Kind::plainWindow, true,
     Notice::typingInNotes},
    {"AlertWhileTypingInAPlainWindow", "elsewhere-alert", TypedProgram::Kind::plainWindow, true,
     Notice::typingInNotes},
    {"PromptAfterARestAtNoWindow", "elsewhere-prompt", std::nullopt, false, Notice::none},
    {"PromptWhileTypingAtNoWindow", "elsewhere-prompt", std::nullopt, true, Notice::typing},
    {"AlertWhileTypingAtNoWindow", "elsewhere-alert", std::nullopt, true, Notice::typing},
};

class PromptNoticeXSessionTest : public xsession::SessionTest,
                                 public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(PromptNoticeXSessionTest, TheNoticeSaysWhatIsSo) {
    const NoticeCase& c = GetParam();
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    std::unique_ptr<TypedProgram> notes;
    QString notesWindow;
    if (c.program) {
        notes = std::make_unique<TypedProgram>(m_environment, *c.program, QStringLiteral("Notes"));
        notesWindow = notes->window(m_session);
        ASSERT_FALSE(notesWindow.isEmpty());
        ASSERT_TRUE(m_session.xdotool(
            {QStringLiteral("windowactivate"), QStringLiteral("--sync"), notesWindow}));
    }
    // The window opens 0.9 s into the typing, or 1.5 s after its end.
    SessionProgram probe(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE),
                         {QString::fromLatin1(c.scenario),
                          c.typingThrough ? QStringLiteral("900") : QStringLiteral("1500")},
                         m_environment);
    const auto output = [&] { return probe.transcript(); };
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("READY")); }))
        << output();

    xsession::Typist typist(m_environment);
    typist.type(c.typingThrough ? 4 : 1);
    if (notes) {
        ASSERT_TRUE(eventually([&] { return notes->holds() > 0; }, 10s));
    }
    if (!c.typingThrough) {
        ASSERT_TRUE(typist.waitForFinished());
    }
    ASSERT_TRUE(probe.writeLine("GO"));
    const QString title = QString::fromLatin1(c.scenario) == QLatin1String("elsewhere-alert")
                              ? QStringLiteral("Ravelock Pathmoor")
                              : QStringLiteral("Lab");
    ASSERT_TRUE(eventually([&] {
        return probe.lines().contains(QStringLiteral("SHOWN ") + title);
    })) << output();
    ASSERT_TRUE(typist.waitForFinished());

    const QString notice = probe.lastLineStartingWith(QStringLiteral("NOTICE %1 ").arg(title));
    EXPECT_FALSE(notice.contains(QStringLiteral("Openbox"))) << output();
    switch (c.notice) {
    case Notice::none:
        EXPECT_TRUE(notice.isEmpty()) << output();
        break;
    case Notice::hadKeyboard:
        EXPECT_TRUE(notice.contains(QStringLiteral("\u201cNotes\u201d had the keyboard")))
            << output();
        break;
    case Notice::typingInNotes:
        EXPECT_TRUE(notice.contains(QStringLiteral("you were typing in \u201cNotes\u201d")))
            << output();
        break;
    case Notice::typing:
        EXPECT_TRUE(notice.contains(QStringLiteral("you were typing.")) &&
                    !notice.contains(QStringLiteral("typing in")))
            << output();
        break;
    }
    // A window that said it opened without the keyboard has none, and took no key.
    const QString window =
        m_session
            .xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--name"),
                      QStringLiteral("^%1( |$)").arg(QRegularExpression::escape(title))})
            .value_or(QString())
            .section(QLatin1Char('\n'), 0, 0);
    ASSERT_FALSE(window.isEmpty()) << output();
    const auto active = [&] {
        return m_session.xdotool({QStringLiteral("getactivewindow")}).value_or(QString());
    };
    if (c.notice == Notice::none) {
        EXPECT_TRUE(eventually([&] { return active() == window; }, 10s)) << output();
    } else {
        EXPECT_NE(active(), window) << output();
        EXPECT_FALSE(probe.lines().join(QLatin1Char('\n')).contains(QStringLiteral("TEXT Lab")))
            << output();
    }
    if (notes) {
        EXPECT_TRUE(eventually([&] { return notes->holds() == typist.keys(); }, 10s))
            << "Notes holds " << notes->holds() << " of " << typist.keys() << " keys";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PromptNoticeXSessionTest, ::testing::ValuesIn(kNotices),
                         [](const ::testing::TestParamInfo<NoticeCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
