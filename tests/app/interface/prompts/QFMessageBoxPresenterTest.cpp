// The alert presenter's message boxes on the offscreen platform, answered as a user would.
#include "app/interface/prompts/QFMessageBoxPresenter.h"

#include "app/interface/prompts/AlertOwner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

/// Once the message box is up: ticks its check box when asked, then clicks the button `title`.
void answerWhenShown(const QString& title, bool tick, QStringList* seenButtons) {
    // The timer fires only once an event loop runs, which is the one the modal box starts. The
    // lambda copies its captures because the caller's title may be gone by then; seenButtons is
    // copied as a pointer, so the list must outlive the answer.
    QTimer::singleShot(0, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // No message box is the active modal widget yet: queue another try and give the event loop
        // its turn. This repeats for as long as the loop runs and no box appears.
        if (box == nullptr) {
            answerWhenShown(title, tick, seenButtons);
            return;
        }
        // Read before any click, since a click closes the box.
        for (QAbstractButton* button : box->buttons()) {
            seenButtons->append(button->text());
        }
        // A box without a check box is left as it is, which the last case of the table below
        // relies on: it asks for a tick and still expects suppressed to be false.
        if (tick && box->checkBox() != nullptr) {
            box->checkBox()->setChecked(true);
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == title) {
                button->click();
                return;
            }
        }
        // No button bears the title. Closing the box ends its modal loop, so the test goes on to
        // its checks instead of waiting forever.
        box->reject();
    });
}

TEST(QFMessageBoxPresenterTest, ButtonsAnswerInTheirOrderAndTheBoxIsReported) {
    struct Case {
        const char* name;
        // Filled in this order: title, text, three button titles, whether a check box is shown,
        // and the check box's label. An empty button title stands for no button.
        QFAlertRequest request;
        QString click;
        // Whether the helper tries to tick the check box, not whether the request shows one.
        bool tick;
        // 1000 plus the button's place in the request, counted from zero: "One" gives 1000, "Drop"
        // as the second gives 1001, "Three" gives 1002.
        int response;
        bool suppressed;
    } const cases[] = {
        {"first of three",
         {QStringLiteral("T"),
          QStringLiteral("text"),
          QStringLiteral("One"),
          QStringLiteral("Two"),
          QStringLiteral("Three"),
          false,
          {}},
         QStringLiteral("One"),
         false,
         1000,
         false},
        {"third of three",
         {QStringLiteral("T"),
          QStringLiteral("text"),
          QStringLiteral("One"),
          QStringLiteral("Two"),
          QStringLiteral("Three"),
          false,
          {}},
         QStringLiteral("Three"),
         false,
         1002,
         false},
        {"second, box ticked",
         {QStringLiteral("T"),
          QStringLiteral("text"),
          QStringLiteral("Keep"),
          QStringLiteral("Drop"),
          {},
          true,
          QStringLiteral("Do not ask again")},
         QStringLiteral("Drop"),
         true,
         1001,
         true},
        {"ticking without a box shown",
         {QStringLiteral("T"), QStringLiteral("text"), QStringLiteral("Quit"), {}, {}, false, {}},
         QStringLiteral("Quit"),
         true,
         1000,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList seen;
        // Queued before present(), which returns only after the box is answered; put after it, the
        // answer would never come.
        answerWhenShown(c.click, c.tick, &seen);
        const QFAlertAnswer answer = QFMessageBoxPresenter().present(c.request);
        EXPECT_EQ(answer.response, c.response);
        EXPECT_EQ(answer.suppressed, c.suppressed);
        EXPECT_TRUE(seen.contains(c.request.firstButton));
    }
}

// With all three titles empty the presenter supplies a button itself. The test does not fix its
// title, only that there is exactly one and that it answers 1000, like a first button.
TEST(QFMessageBoxPresenterTest, AnAlertWithoutButtonsHasOneThatAnswersFirst) {
    QStringList seen;
    // Capturing by reference is fine here, because present() below blocks until the click and seen
    // is still in scope.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* button : box->buttons()) {
            seen.append(button->text());
        }
        box->buttons().first()->click();
    });
    const QFAlertAnswer answer = QFMessageBoxPresenter().present(
        {QStringLiteral("T"), QStringLiteral("text"), {}, {}, {}, false, {}});
    EXPECT_EQ(seen.size(), 1);
    EXPECT_EQ(answer.response, 1000);
}

// An import's alert came after its file dialog had closed, while no window of the application had
// the keyboard yet, and went over the window in front (the details window) instead of the
// Preferences the import came from: inside the action's scope, the alert belongs to its window.
TEST(QFMessageBoxPresenterTest, AnAlertBelongsToTheWindowWhoseActionAsksForIt) {
    // Both windows are shown first so that they have native window handles; the check at the end
    // compares the box's transient parent with such a handle.
    QWidget preferences;
    QWidget details;
    for (QWidget* window : {&preferences, &details}) {
        window->resize(300, 200);
        window->show();
    }
    // Puts the other window in front, so that a presenter which simply chose the front window
    // would give details as the owner and fail the test.
    details.raise();
    details.activateWindow();
    // Starts as null, so the comparison at the end also fails when the box has no transient
    // parent.
    const QWindow* owner = nullptr;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        // Read while the box is still open, before the click that closes it.
        owner = box->windowHandle()->transientParent();
        box->buttons().first()->click();
    });
    {
        // Named, so that it lives to the end of this block and covers the whole of present(). An
        // unnamed temporary would be destroyed at the semicolon, before the alert is asked for.
        const AlertOwner alertsOver(&preferences);
        (void)QFMessageBoxPresenter().present({QStringLiteral("Connection Imported"),
                                               QStringLiteral("It is now in your list."),
                                               {},
                                               {},
                                               {},
                                               false,
                                               {}});
    }
    EXPECT_EQ(owner, preferences.windowHandle());
    EXPECT_EQ(AlertOwner::current(), nullptr) << "the scope ended with the action";
}

} // namespace
