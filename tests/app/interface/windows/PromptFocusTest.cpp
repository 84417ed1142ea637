// The prompts' keyboard rules on the offscreen platform, with a clock of the test's own: a prompt
// opening while another is in use opens beside it without the keyboard and says so; keys that run
// on from one prompt into another are dropped until the keyboard has been quiet for a second; a
// prompt whose keys decide at once ignores clicks in its first second on screen and keys in its
// first second with the keyboard, and keys typed on from those stay ignored. (Another program's
// window with the keyboard is for the X session test: this platform has no other program.)
#include "app/interface/windows/PromptFocus.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

namespace {

/// A prompt of the test's own: a text field and a default button that counts its presses.
class TestPrompt : public QDialog {
public:
    TestPrompt(const QString& title, PromptFocus::Keys keys) {
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        m_notice = new QLabel(this);
        field = new QLineEdit(this);
        auto* button = new QPushButton(QStringLiteral("OK"), this);
        button->setDefault(true);
        layout->addWidget(m_notice);
        layout->addWidget(field);
        layout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this] { ++presses; });
        resize(240, 120);
        field->setFocus();
        PromptFocus::adopt(*this, m_notice, keys);
    }
    QString notice() const { return m_notice->isVisible() ? m_notice->text() : QString(); }

    QLineEdit* field = nullptr; // child widget
    int presses = 0;

private:
    QLabel* m_notice = nullptr; // child widget
};

class PromptFocusTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        PromptFocus::setClock([this] { return m_now; });
    }
    void TearDown() override {
        PromptFocus::setClock(nullptr);
        PromptTest::TearDown();
    }
    /// Shows `prompt` as the application would and waits until it is on screen.
    static void present(QWidget& prompt) {
        PromptFocus::present(prompt);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt));
    }
    /// Types `text` as the keyboard would: to whichever window has the keyboard focus.
    static void type(QWidget& into, const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(into.windowHandle(), c.toLatin1());
        }
    }
    static void pressReturn(QWidget& into) { QTest::keyClick(into.windowHandle(), Qt::Key_Return); }

    qint64 m_now = 100000;
};

TEST_F(PromptFocusTest, APromptOpeningWhileAnotherIsInUseOpensBesideItWithoutTheKeyboard) {
    TestPrompt office(QStringLiteral("Office"), PromptFocus::Keys::typed);
    present(office);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&office));
    ASSERT_EQ(PromptFocus::promptInUse(), &office);

    // (That the window manager then leaves the keyboard with Office is for the X session test:
    // the offscreen platform activates every window it shows.)
    TestPrompt lab(QStringLiteral("Lab"), PromptFocus::Keys::typed);
    EXPECT_EQ(PromptFocus::present(lab), &office);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&lab));
    EXPECT_TRUE(lab.notice().contains(QStringLiteral("Office"))) << lab.notice().toStdString();
    EXPECT_FALSE(lab.frameGeometry().intersects(office.frameGeometry()));

    // With nobody typing, a prompt comes to the front with the keyboard and no notice.
    office.hide();
    lab.hide();
    TestPrompt identity(QStringLiteral("Identity"), PromptFocus::Keys::armed);
    EXPECT_EQ(PromptFocus::present(identity), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&identity));
    EXPECT_TRUE(identity.notice().isEmpty());
}

TEST_F(PromptFocusTest, TheNoticeSaysTypingOnlyWhenKeysWereTypedJustBefore) {
    struct Case {
        const char* name;
        qint64 pause; ///< after typing "ali" into Office, before Lab opens
        const char* says;
    } const cases[] = {
        {"while the user types", 150, "you were typing in"},
        {"after a rest", 2 * PromptFocus::kQuietMilliseconds, "had the keyboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_now += PromptFocus::kQuietMilliseconds; // the case before has rested
        TestPrompt office(QStringLiteral("Office"), PromptFocus::Keys::typed);
        present(office);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&office));
        type(office, QStringLiteral("ali"));
        m_now += c.pause;
        TestPrompt lab(QStringLiteral("Lab"), PromptFocus::Keys::typed);
        EXPECT_EQ(PromptFocus::present(lab), &office);
        EXPECT_TRUE(lab.notice().contains(QStringLiteral("Office")) &&
                    lab.notice().contains(QString::fromLatin1(c.says)))
            << lab.notice().toStdString();
    }
}

TEST_F(PromptFocusTest, KeysRunningOnFromAnotherPromptAreDroppedUntilTheKeyboardRests) {
    struct Case {
        const char* name;
        qint64 pause;         ///< after typing "ali" into Office, before the keys reach Lab
        bool labIsNewRequest; ///< Lab is Office's window, answering a new request
        bool clickedFirst;    ///< the user clicked into Lab before typing
        const char* labGets;
    } const cases[] = {
        {"at typing speed", 150, false, false, ""},
        {"after a pause of a second", PromptFocus::kQuietMilliseconds, false, false, "ce"},
        {"the same window's next request", 150, true, false, ""},
        {"after a click into it", 150, false, true, "ce"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_now += PromptFocus::kQuietMilliseconds; // the case before has rested
        TestPrompt office(QStringLiteral("Office"), PromptFocus::Keys::typed);
        TestPrompt other(QStringLiteral("Lab"), PromptFocus::Keys::typed);
        TestPrompt& lab = c.labIsNewRequest ? office : other;
        present(office);
        type(office, QStringLiteral("ali"));
        ASSERT_EQ(office.field->text(), QStringLiteral("ali"));
        if (c.labIsNewRequest) {
            PromptFocus::beginRequest(office);
            office.field->clear();
        } else {
            present(lab);
        }
        m_now += c.pause;
        if (c.clickedFirst) {
            QTest::mouseClick(lab.windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
        }
        // The rest of the word comes at typing speed: the run goes on while it does.
        for (const QChar letter : QStringLiteral("ce")) {
            type(lab, QString(letter));
            m_now += 150;
        }
        EXPECT_EQ(lab.field->text(), QString::fromLatin1(c.labGets));
        // A run that went on into Lab stops at the first rest of a second.
        m_now += PromptFocus::kQuietMilliseconds;
        lab.field->clear();
        type(lab, QStringLiteral("x"));
        EXPECT_EQ(lab.field->text(), QStringLiteral("x"));
    }
}

TEST_F(PromptFocusTest, APromptWhoseKeysDecideIgnoresThemInItsFirstSecond) {
    TestPrompt panel(QStringLiteral("Lab"), PromptFocus::Keys::armed);
    present(panel);
    m_now += PromptFocus::kArmMilliseconds - 1;
    pressReturn(panel);
    QTest::mouseClick(panel.windowHandle(), Qt::LeftButton, {},
                      panel.findChild<QPushButton*>()->geometry().center());
    EXPECT_EQ(panel.presses, 0) << "a key or click in its first second does nothing";
    m_now += 1 + PromptFocus::kQuietMilliseconds;
    pressReturn(panel);
    EXPECT_EQ(panel.presses, 1);

    // The same for the trust panel itself: Enter would be "Continue".
    CertificateTrustPromptRequest request;
    request.title = QStringLiteral("Lab");
    request.message = QStringLiteral("can't verify");
    CertificateTrustDialog trust(request);
    present(trust);
    m_now += 300;
    pressReturn(trust);
    EXPECT_EQ(trust.result(), QDialog::Rejected);
    EXPECT_TRUE(trust.isVisible());
    m_now += PromptFocus::kArmMilliseconds;
    pressReturn(trust);
    EXPECT_EQ(trust.result(), QDialog::Accepted);
}

TEST_F(PromptFocusTest, APromptWhoseKeysDecideCountsItsSecondFromWhenItGotTheKeyboard) {
    CertificateTrustPromptRequest request;
    request.title = QStringLiteral("Lab");
    request.message = QStringLiteral("can't verify");
    CertificateTrustDialog trust(request);
    present(trust);
    // The user was in another window all along: the panel waited on screen without the keyboard.
    TestPrompt office(QStringLiteral("Office"), PromptFocus::Keys::typed);
    office.show();
    office.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&office));
    m_now += 5 * PromptFocus::kArmMilliseconds;

    // The keyboard comes to the panel while the user types on; no key of that run presses a
    // button, not even the ones that come after its first second.
    trust.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&trust));
    const Qt::Key typed[] = {Qt::Key_A, Qt::Key_Space, Qt::Key_B, Qt::Key_Return,
                             Qt::Key_C, Qt::Key_Space, Qt::Key_D, Qt::Key_Return,
                             Qt::Key_E, Qt::Key_Space, Qt::Key_F, Qt::Key_Return};
    for (const Qt::Key key : typed) {
        QTest::keyClick(trust.windowHandle(), key);
        m_now += 150; // past the panel's first second by the eighth key
    }
    EXPECT_EQ(trust.result(), QDialog::Rejected);
    EXPECT_TRUE(trust.isVisible()) << "a key typed on pressed a button";

    // Turned away and back: the second counts afresh.
    office.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&office));
    m_now += PromptFocus::kQuietMilliseconds;
    trust.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&trust));
    m_now += PromptFocus::kArmMilliseconds - 1;
    pressReturn(trust);
    EXPECT_TRUE(trust.isVisible());

    // After a rest, with the panel in front a moment, Return is "Continue".
    m_now += PromptFocus::kQuietMilliseconds;
    pressReturn(trust);
    EXPECT_EQ(trust.result(), QDialog::Accepted);
}

} // namespace
