// The identity chooser, the certificate and trust sheets, and the trust prompt reached from
// another thread, offscreen.
#include "app/core/certificates/Certificate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/certificates/CertificateViewerDialog.h"
#include "app/interface/certificates/HTTPSCertificate.h"
#include "app/interface/prompts/IdentityWindowController.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using Operation = CredentialPromptDelegate::Operation;

// Holds the chooser window and a delegate that records each answer as a string such as
// "userSelectedIdentity uuid-2 YES", so a test can compare the contents, the number and the order
// of the answers. The widgets are found by object name; those names are a contract with the
// window, since findChild gives null for an unknown one and the helpers' results are used
// directly.
class IdentityPromptTest : public PromptTest {
protected:
    // The fixture keeps its own reference, so the recorded calls stay readable whatever the window
    // does with its copy.
    std::shared_ptr<RecordingPromptDelegate> m_delegate =
        std::make_shared<RecordingPromptDelegate>();
    std::unique_ptr<IdentityWindowController> m_prompt = IdentityWindowController::createWindow();
    QComboBox* popUp() {
        return m_prompt->findChild<QComboBox*>(QStringLiteral("detectedNamesMenu"));
    }
    QCheckBox* alwaysUse() {
        return m_prompt->findChild<QCheckBox*>(QStringLiteral("alwaysUseCheckBox"));
    }
    // click() runs directly connected slots before it returns, so the answer can be checked on the
    // next line. A disabled button would ignore the click.
    void press(const char* button) {
        m_prompt->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    }
};

TEST_F(IdentityPromptTest, NamesTheServerAndAnswersTheSelectedReference) {
    // Both entries carry the same label, so the visible text cannot tell them apart. The answer
    // has to follow the selected index to its reference: index 1 gives "uuid-2".
    const QList<QFKeychainIdentityEntry> list{{QStringLiteral("Me"), "uuid-1"},
                                              {QStringLiteral("Me"), "uuid-2"}};
    m_prompt->setDelegate(m_delegate, list);
    m_prompt->showWindow();
    EXPECT_EQ(m_prompt->findChild<QLabel*>(QStringLiteral("messageTextField"))->text(),
              QStringLiteral("The VPN server \"vpn.example.test\" requires a client certificate."));
    ASSERT_EQ(popUp()->count(), 2);
    EXPECT_EQ(popUp()->currentIndex(), 0);
    popUp()->setCurrentIndex(1);
    alwaysUse()->setChecked(true);
    press("okButton");
    // Closing after OK must not produce a second answer; the comparison below is with a list of
    // exactly one call.
    m_prompt->close();
    EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("userSelectedIdentity uuid-2 YES")});
}

TEST_F(IdentityPromptTest, EmptyListCancelCloseAndAbsentOperation) {
    m_prompt->setDelegate(m_delegate, {});
    m_prompt->showWindow();
    EXPECT_FALSE(popUp()->isEnabled());
    EXPECT_EQ(popUp()->count(), 0);
    // OK with nothing to select still answers, but with no identity, the same record that Cancel
    // gives.
    press("okButton");
    EXPECT_EQ(m_delegate->calls.last(), QStringLiteral("userSelectedIdentity <nil> NO"));

    m_prompt->setDelegate(m_delegate, {{QStringLiteral("Me"), "uuid-1"}});
    EXPECT_EQ(popUp()->count(), 1) << "rebuilt on every set-up";
    m_prompt->showWindow();
    // The box is ticked before Cancel on purpose: the expected record ends in NO, so a cancelled
    // choice must not carry the tick along.
    alwaysUse()->setChecked(true);
    press("cancelButton");
    EXPECT_EQ(m_delegate->calls.last(), QStringLiteral("userSelectedIdentity <nil> NO"));

    m_prompt->setDelegate(m_delegate, {{QStringLiteral("Me"), "uuid-1"}});
    m_prompt->showWindow();
    m_prompt->close(); // the title bar: the engine still gets its answer, once
    m_prompt->close();
    // Three answers so far: OK on the empty list, Cancel, and the first close. The second close
    // adds none.
    EXPECT_EQ(m_delegate->calls.size(), 3);
    EXPECT_EQ(m_delegate->calls.last(), QStringLiteral("userSelectedIdentity <nil> NO"));

    // From here the delegate no longer offers the operation, so the window has nobody to hand the
    // choice to. It must still close, and the count must stay at 3.
    m_delegate->offered.remove(Operation::userSelectedIdentity);
    m_prompt->setDelegate(m_delegate, {{QStringLiteral("Me"), "uuid-1"}});
    // The answer has to be queued before showWindow(), which then completes without a button
    // press; the window is expected to be hidden again by the time it returns.
    PromptWindow::setNextAnswer({true, {}, true, 0});
    m_prompt->showWindow();
    EXPECT_EQ(m_delegate->calls.size(), 3) << "OK only closes";
    EXPECT_FALSE(m_prompt->isVisible());
}

// Another requester's request waits its turn (CredentialPromptsTest); the same requester asking
// again replaces its own earlier request.
TEST_F(IdentityPromptTest, TheSameRequesterAskingAgainAnswersItsEarlierRequestWithNone) {
    m_prompt->setDelegate(m_delegate, {{QStringLiteral("Me"), "uuid-1"}});
    m_prompt->showWindow();
    m_prompt->setDelegate(m_delegate, {{QStringLiteral("You"), "uuid-9"}});
    // The earlier request is answered by the second setDelegate() itself, before any button is
    // pressed or the window is shown again. Its asker is therefore not left waiting, and its
    // answer comes ahead of the one for "uuid-9".
    EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("userSelectedIdentity <nil> NO")});
    PromptWindow::setNextAnswer({true, {}, false, 0});
    m_prompt->showWindow();
    EXPECT_EQ(m_delegate->calls, (QStringList{QStringLiteral("userSelectedIdentity <nil> NO"),
                                              QStringLiteral("userSelectedIdentity uuid-9 NO")}));
}

// The test PKI is built once for the suite and shared, and the tests take just DER or PEM bytes
// from it. Each test has its own main window, which serves as parent for the sheets.
class CertificateSheetsTest : public PromptTest {
protected:
    static void SetUpTestSuite() { s_pki = std::make_unique<TestPKI>(); }
    static void TearDownTestSuite() { s_pki.reset(); }
    // Null outside the span between SetUpTestSuite and TearDownTestSuite, so it must not be used
    // from static initialisers.
    static std::unique_ptr<TestPKI> s_pki;
    QMainWindow m_window;
};
std::unique_ptr<TestPKI> CertificateSheetsTest::s_pki;

TEST_F(CertificateSheetsTest, CertificateSheetShowsTheFactsOfOneCertificate) {
    m_window.show();
    // Bytes that do not decode as a certificate give a null pointer and no sheet, so callers have
    // to check the result.
    EXPECT_TRUE(HTTPSCertificate::viewCertificateData("not a certificate", &m_window, {}).isNull());
    bool ended = false;
    // A QPointer turns null if the sheet is deleted, where a plain pointer would dangle. The call
    // returns while the sheet is open, and its end is reported through the callback.
    QPointer<CertificateViewerDialog> sheet =
        HTTPSCertificate::viewCertificateData(s_pki->leaf.der(), &m_window, [&] { ended = true; });
    ASSERT_FALSE(sheet.isNull());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->findChild<QListWidget*>(QStringLiteral("chainList"))->count(), 1);
    const QString details =
        sheet->findChild<QPlainTextEdit*>(QStringLiteral("certificateDetails"))->toPlainText();
    // The expected fingerprint is computed from the same DER bytes that were shown, so the test
    // does not depend on a particular certificate.
    const auto leaf = Certificate::withDER(s_pki->leaf.der());
    EXPECT_TRUE(details.contains(leaf->sha256Fingerprint()));
    EXPECT_TRUE(details.contains(QStringLiteral("00AB0F")));
    sheet->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
    EXPECT_TRUE(ended);
}

TEST_F(CertificateSheetsTest, TrustSheetReportsContinueAsOne) {
    m_window.show();
    const QUrl url(QStringLiteral("https://server.test/import"));
    EXPECT_TRUE(HTTPSCertificate::displayCertificateTrustSheet(url, {}, &m_window, {}).isNull())
        << "no chain: no sheet";
    // Each button gets a fresh sheet: Continue must report 1 and Cancel 0. The code starts at -1,
    // so a callback that never ran matches neither.
    for (const char* button : {"continueButton", "cancelButton"}) {
        int code = -1;
        QUrl ended;
        QPointer<CertificateTrustDialog> sheet = HTTPSCertificate::displayCertificateTrustSheet(
            url, {s_pki->selfSigned.der()}, &m_window, [&](int returnCode, const QUrl& context) {
                code = returnCode;
                ended = context;
            });
        ASSERT_FALSE(sheet.isNull());
        EXPECT_EQ(
            sheet->findChild<QLabel*>(QStringLiteral("messageLabel"))->text(),
            QStringLiteral("Tolvane can't verify the identity of the server \"server.test\"."));
        EXPECT_TRUE(sheet->findChild<QPushButton*>(QStringLiteral("continueButton"))->isDefault());
        EXPECT_NE(sheet->findChild<QPushButton*>(QStringLiteral("helpButton")), nullptr);
        sheet->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        EXPECT_EQ(code, QByteArray(button) == "continueButton" ? 1 : 0) << button;
        // The URL passed in comes back as the context, which lets a caller tell which request the
        // sheet has answered.
        EXPECT_EQ(ended, url);
    }
}

// The worker thread asks for a verdict and waits, while the main thread serves the events that
// show the panel. A timer on the main thread presses the button, which releases the worker with 0
// for Continue or 2 for Cancel.
TEST_F(CertificateSheetsTest, TrustPromptFromAConnectionThreadRunsOnTheMainThread) {
    CertificateTrustPrompts::clearRecorded();
    CertificateTrustPrompts::setPresenter(std::make_unique<CertificateTrustDialogPresenter>());
    const auto chain = Certificate::withPEM(s_pki->selfSigned.pem());
    for (const char* button : {"continueButton", "cancelButton"}) {
        // Written by the worker and polled here, hence atomic; -1 means that no verdict has
        // arrived yet.
        std::atomic<int> verdict{-1};
        std::thread connection([&] {
            verdict = static_cast<int>(chain->isTrustedBySystemForHostName(
                QStringLiteral("server.test"), true, QStringLiteral("Ravelock Pathmoor")));
        });
        // Empty again in each round. Both rounds ask about the same certificate and host, so if
        // the first round's Continue were remembered and no panel came up, the message check below
        // would fail.
        QString shownMessage;
        // The panel runs modally on this thread; press the button once it is up.
        QTimer poll;
        // The press has to come from a timer: while a modal panel runs its own event loop,
        // processEvents() below does not return, but timers still fire inside that loop.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QLatin1String("certificateTrustPanel") &&
                    widget->isVisible()) {
                    shownMessage =
                        widget->findChild<QLabel*>(QStringLiteral("messageLabel"))->text();
                    widget->findChild<QPushButton*>(QString::fromLatin1(button))->click();
                }
            }
        });
        poll.start(10);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (verdict == -1 && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        poll.stop();
        // Joined after the event loop, not before: the worker needs this thread to serve the
        // panel, so an early join would leave each waiting for the other.
        connection.join();
        EXPECT_EQ(verdict, QByteArray(button) == "continueButton" ? 0 : 2) << button;
        EXPECT_EQ(
            shownMessage,
            QStringLiteral(
                "Ravelock Pathmoor can't verify the identity of the server \"server.test\"."));
    }
    // The presenter is shared static state and would otherwise carry over into the next test.
    CertificateTrustPrompts::setPresenter(nullptr);
    CertificateTrustPrompts::clearRecorded();
}

// True while a trust panel for whatever host is on screen. A panel that has closed but still
// exists as an object does not count.
bool trustPanelShown() {
    const auto widgets = QApplication::topLevelWidgets();
    return std::any_of(widgets.cbegin(), widgets.cend(), [](const QWidget* widget) {
        return widget->objectName() == QLatin1String("certificateTrustPanel") &&
               widget->isVisible();
    });
}

/// The visible trust panel whose message names `host`, or null.
QWidget* trustPanelFor(const QString& host) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The host is matched as a substring of the message, so hosts used together must not
        // contain one another; "first.test" and "second.test" do not.
        if (widget->objectName() == QLatin1String("certificateTrustPanel") && widget->isVisible() &&
            widget->findChild<QLabel*>(QStringLiteral("messageLabel"))->text().contains(host)) {
            return widget;
        }
    }
    return nullptr;
}

// Two threads ask at once under different askers. The first panel is answered while the second is
// still open, and the first thread must get its verdict without waiting for the second answer.
TEST_F(CertificateSheetsTest, TrustPromptsOfTwoConnectionsAreAnsweredIndependently) {
    CertificateTrustPrompts::setPresenter(std::make_unique<CertificateTrustDialogPresenter>());
    const auto chain = Certificate::withPEM(s_pki->selfSigned.pem());
    const QString first = QStringLiteral("first.test");
    const QString second = QStringLiteral("second.test");
    // The addresses are what identify the askers, not the values: both are 0, yet two objects have
    // distinct addresses. They must outlive the threads, which are joined before the test returns.
    const int firstAsker = 0;
    const int secondAsker = 0;
    std::atomic<int> firstVerdict{-1};
    std::atomic<int> secondVerdict{-1};
    // The host is copied into the thread because the parameter reference may be gone by the time
    // the thread runs. The chain and the verdict are captured by reference and belong to the test.
    const auto ask = [&chain](const void* asker, const QString& host, std::atomic<int>& verdict) {
        return std::thread([&chain, asker, host, &verdict] {
            const CertificateTrustPrompts::Asker asking(asker);
            verdict = static_cast<int>(chain->isTrustedBySystemForHostName(
                host, true, QStringLiteral("Ravelock Pathmoor")));
        });
    };
    const auto press = [](const QString& host, const char* button) {
        // Does nothing when the host has no visible panel, so the clean-up presses after the wait
        // can be made unconditionally.
        if (QWidget* panel = trustPanelFor(host)) {
            panel->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        }
    };

    // Driven from a timer: a panel may run modally inside whatever loop serves events here.
    enum class Step { FirstShown, BothShown, FirstAnswered, Done } step = Step::FirstShown;
    std::optional<std::thread> secondConnection;
    std::chrono::steady_clock::time_point continuedAt;
    bool answeredAlone = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        switch (step) {
        case Step::FirstShown:
            if (trustPanelFor(first) != nullptr) {
                // The second connection starts once the first panel is visible, which fixes the
                // order and guarantees that the two requests overlap.
                secondConnection = ask(&secondAsker, second, secondVerdict);
                step = Step::BothShown;
            }
            break;
        case Step::BothShown:
            if (trustPanelFor(second) != nullptr) {
                continuedAt = std::chrono::steady_clock::now();
                press(first, "continueButton");
                step = Step::FirstAnswered;
            }
            break;
        case Step::FirstAnswered:
            // Waits for the first verdict, but for 5 seconds at most. If the first answer were
            // held back until the second panel closed, this limit lets the test move on and fail
            // instead of hanging.
            if (firstVerdict != -1 ||
                std::chrono::steady_clock::now() - continuedAt > std::chrono::seconds(5)) {
                // Must be evaluated before the second panel is pressed, since that press changes
                // the second verdict and closes the panel.
                answeredAlone =
                    firstVerdict == 0 && secondVerdict == -1 && trustPanelFor(second) != nullptr;
                press(second, "cancelButton");
                step = Step::Done;
            }
            break;
        case Step::Done:
            break;
        }
    });
    poll.start(10);
    std::thread firstConnection = ask(&firstAsker, first, firstVerdict);
    EXPECT_TRUE(eventuallyServingEvents([&] { return firstVerdict != -1 && secondVerdict != -1; },
                                        std::chrono::seconds(30)));
    poll.stop();
    // After a timeout a panel may still be open with its thread waiting on it; cancelling both
    // lets the joins below finish.
    press(first, "cancelButton");
    press(second, "cancelButton");
    firstConnection.join();
    if (secondConnection) {
        secondConnection->join();
    }
    EXPECT_TRUE(answeredAlone) << "the first connection waited for the second one's answer";
    EXPECT_EQ(firstVerdict, 0);
    EXPECT_EQ(secondVerdict, 2);
    CertificateTrustPrompts::setPresenter(nullptr);
}

TEST_F(CertificateSheetsTest, TrustPanelShowsOutsideValuesAsPlainText) {
    // A host name comes from a profile or a server; markup in it must show as it is written.
    const QString host = QStringLiteral("<b>vpn</b>.example.test<img src=\"x\">");
    CertificateTrustPromptRequest request;
    request.hostName = host;
    request.message =
        QStringLiteral("Ravelock Pathmoor can't verify the identity of the server \"") + host +
        QStringLiteral("\".");
    request.informativeText = QStringLiteral("pretending to be \"") + host + QStringLiteral("\"");
    CertificateTrustDialog dialog(request);
    for (const char* name : {"messageLabel", "informativeLabel"}) {
        const QLabel* label = dialog.findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr) << name;
        // This is the check that matters: text() returns the raw string under either format, while
        // QLabel's default, AutoText, would render this host as rich text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
        EXPECT_TRUE(label->text().contains(host)) << name;
    }
}

// Covers a cancel that arrives while the panel is up and one that comes before the question. Both
// must end in verdict 2, the same as pressing Cancel.
TEST_F(CertificateSheetsTest, ACancelledAskersTrustPromptClosesAsCancel) {
    CertificateTrustPrompts::clearRecorded();
    CertificateTrustPrompts::setPresenter(std::make_unique<CertificateTrustDialogPresenter>());
    const auto chain = Certificate::withPEM(s_pki->selfSigned.pem());
    const int asker = 0; // stands for the connection that waits
    const auto askOnAThread = [&](std::atomic<int>& verdict, bool cancelFirst) {
        return std::thread([&verdict, &chain, &asker, cancelFirst] {
            const CertificateTrustPrompts::Asker asking(&asker);
            if (cancelFirst) {
                CertificateTrustPrompts::cancelFor(&asker);
            }
            verdict = static_cast<int>(chain->isTrustedBySystemForHostName(
                QStringLiteral("server.test"), true, QStringLiteral("Ravelock Pathmoor")));
        });
    };

    // Shown: a cancel from another thread closes the panel, and the waiting thread goes on. A
    // panel still open seconds later is cancelled by hand, so the test ends either way.
    std::atomic<int> verdict{-1};
    // Doubles as the flag that the cancel has been sent, so later ticks do not send it again.
    std::optional<std::chrono::steady_clock::time_point> cancelledAt;
    bool stayedOpen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!cancelledAt && trustPanelShown()) {
            cancelledAt = std::chrono::steady_clock::now();
            // Joining here blocks the main thread until cancelFor() returns, so cancelFor() must
            // not wait for the main thread to close the panel.
            std::thread([&] { CertificateTrustPrompts::cancelFor(&asker); }).join();
        } else if (cancelledAt && trustPanelShown() &&
                   std::chrono::steady_clock::now() - *cancelledAt > std::chrono::seconds(5)) {
            // Pressing Cancel by hand also yields 2, so the verdict alone cannot show whether the
            // cancel worked; this flag tells the two apart.
            stayedOpen = true;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QLatin1String("certificateTrustPanel")) {
                    widget->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                }
            }
        }
    });
    poll.start(10);
    std::thread connection = askOnAThread(verdict, false);
    EXPECT_TRUE(eventuallyServingEvents([&] { return verdict != -1; }, std::chrono::seconds(20)));
    poll.stop();
    connection.join();
    EXPECT_TRUE(cancelledAt.has_value()) << "the panel was never shown";
    EXPECT_FALSE(stayedOpen) << "the cancelled panel stayed open";
    EXPECT_EQ(verdict, 2) << "cancelled: not trusted";
    // The waiting thread is let go at once; the panel closes when the main thread gets to it.
    EXPECT_TRUE(
        eventuallyServingEvents([] { return !trustPanelShown(); }, std::chrono::seconds(5)));

    // Cancelled before it is asked for: a prompt of the same asker is not shown at all.
    verdict = -1;
    bool shownAnyway = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("certificateTrustPanel") &&
                widget->isVisible()) {
                shownAnyway = true;
                // A panel that does appear is dismissed so that the worker can finish. The verdict
                // would be 2 in that case as well, which is why the flag is checked separately.
                widget->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
            }
        }
    });
    watch.start(10);
    // Assigning to the thread object is allowed because it was joined above; assigning over a
    // joinable std::thread terminates the program.
    connection = askOnAThread(verdict, true);
    EXPECT_TRUE(eventuallyServingEvents([&] { return verdict != -1; }, std::chrono::seconds(20)));
    watch.stop();
    connection.join();
    EXPECT_EQ(verdict, 2);
    EXPECT_FALSE(shownAnyway);
    CertificateTrustPrompts::setPresenter(nullptr);
    CertificateTrustPrompts::clearRecorded();
}

} // namespace
