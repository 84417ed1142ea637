// The delete sheet gives its text room, offscreen: whatever it asks (a short name, a long one, a
// question about folders and their items), each time it opens, the whole text shows in lines of
// a readable width and the buttons keep their distance from it.
#include "app/interface/preferences/connections/ConnectionsDeleteConfirmation.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

namespace {

TEST_F(PromptTest, TheDeleteSheetGivesItsTextRoomEachTimeItOpens) {
    QWidget window;
    window.resize(640, 480);
    window.show();
    ConnectionsDeleteConfirmation confirmation(
        &window, [] {}, [] {});
    const QString longName = QStringLiteral("Engineering gateway in the Frankfurt data centre, "
                                            "second site, reached through the backup route");
    const ConnectionsDeleteConfirmation::Texts asked[] = {
        ConnectionsDeleteConfirmation::texts(1, 0, 0, QStringLiteral("Lab")),
        ConnectionsDeleteConfirmation::texts(1, 0, 0, longName),
        ConnectionsDeleteConfirmation::texts(3, 2, 14, QString()),
        ConnectionsDeleteConfirmation::texts(1, 0, 0, QStringLiteral("Lab")),
    };
    for (const auto& texts : asked) {
        SCOPED_TRACE(texts.message.toStdString());
        confirmation.open(texts);
        auto* sheet = window.findChild<QDialog*>(QStringLiteral("deleteConfirmWin"));
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        QLabel* message = confirmation.message();
        const auto* cancel = sheet->findChild<QPushButton*>(QStringLiteral("deleteCancelButton"));
        ASSERT_NE(cancel, nullptr);
        EXPECT_GE(message->height(), message->heightForWidth(message->width()))
            << "every line of the text has room";
        // A line's height between the text and the buttons, and lines wide enough that a long
        // question takes a few of them: the buttons once sat 6 pixels under a narrow column.
        EXPECT_GE(cancel->geometry().top() - message->geometry().bottom(),
                  message->fontMetrics().height())
            << "the buttons keep a line's height from the text";
        EXPECT_GE(message->width(), 45 * message->fontMetrics().averageCharWidth());
        EXPECT_GT(confirmation.title()->width(), 0);
        confirmation.hide();
    }
}

} // namespace
