// The string prompt shows whatever challenge text a server sends within the screen, offscreen: a
// word longer than the screen is wide is broken across lines, a long text wraps, and the buttons
// stay on screen.
#include "app/interface/prompts/StringRequestWindowController.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

TEST_F(PromptTest, AChallengeOfAnyShapeFitsTheScreenWithItsButtons) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QString longWord = QString(500, QLatin1Char('W'));
    struct Case {
        const char* name;
        QString message;
    };
    const Case cases[] = {
        {"one word of 500 characters", longWord},
        {"a long word inside a sentence", QStringLiteral("Type the code %1 shown.").arg(longWord)},
        {"a long text of short words",
         QStringLiteral("Enter the code from your token. ").repeated(60)},
        {"a text taller than the screen",
         QStringLiteral("Enter the code from your token. ").repeated(600)},
        {"a long word of letters that combine", QStringLiteral("e\u0301").repeated(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto delegate = std::make_shared<RecordingPromptDelegate>();
        StringRequestWindowController prompt;
        prompt.setDelegate(delegate, QStringLiteral("challenge"), c.message);
        prompt.showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt));
        EXPECT_LE(prompt.frameGeometry().width(), screen.width());
        EXPECT_LE(prompt.frameGeometry().height(), screen.height());
        const auto* message = prompt.findChild<QLabel*>(QStringLiteral("messageTextField"));
        ASSERT_NE(message, nullptr);
        // The whole text has room, scrolled where it is taller than the screen: the label is as
        // tall as its lines at its width.
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        EXPECT_LE(message->width(), screen.width());
        for (const char* button : {"okButton", "cancelButton"}) {
            const auto* pressable = prompt.findChild<QPushButton*>(QString::fromLatin1(button));
            ASSERT_NE(pressable, nullptr);
            const QRect onScreen(pressable->mapToGlobal(QPoint(0, 0)), pressable->size());
            EXPECT_TRUE(screen.contains(onScreen))
                << button << " at " << onScreen.x() << "," << onScreen.y() << " "
                << onScreen.width() << "x" << onScreen.height();
        }
        prompt.cancelButtonClicked();
    }
}

} // namespace
