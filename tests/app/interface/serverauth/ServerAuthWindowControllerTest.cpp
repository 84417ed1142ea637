// The server authorisation window offscreen: the answer a waiting worker gets, and the
// certificate fetched from a loopback TLS server without holding up the window.
#include "app/interface/serverauth/ServerAuthWindowController.h"
#include "app/interface/certificates/CertificateViewerDialog.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/net/LocalHttpServer.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QLabel>
#include <QPushButton>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

// Plays both sides of the exchange: the window runs on the test's thread, the worker on a second
// one, and they share a ServerAuthWaitCondition whose response list is read under its lock.
class ServerAuthWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override { ensureOffscreenApplication(); }

    /// A worker that waits for the answer as a caller does; its result is the response list.
    std::future<QVariantList> waitingWorker(const std::shared_ptr<ServerAuthWaitCondition>& wait) {
        // The async policy forces a real thread; a deferred task would not start until get(), so
        // nobody would be waiting when the window answers. The pointer is captured by value to
        // keep the condition alive for the worker.
        return std::async(std::launch::async, [wait] {
            std::unique_lock lock(wait->lock);
            // An answer has two elements, so the list that starts with one must not wake the
            // worker for good. The predicate is tested before sleeping, so an answer given early
            // is not missed.
            wait->condition.wait_for(lock, 30s, [&] { return wait->response.size() >= 2; });
            return wait->response;
        });
    }
};

TEST_F(ServerAuthWindowControllerTest, EveryWayOfClosingAnswersTheWaitingWorkerOnce) {
    struct Case {
        const char* name;
        QVariantList before;
        std::function<void(ServerAuthWindowController&)> close;
        QVariantList answer;
    } const cases[] = {
        {"allow", {}, [](auto& window) { window.allowButtonClicked(); }, {true, true}},
        {"deny", {}, [](auto& window) { window.denyButtonClicked(); }, {true, false}},
        {"the title bar's close button", {}, [](auto& window) { window.close(); }, {true, false}},
        {"a list that held one element",
         {QStringLiteral("asked")},
         [](auto& window) { window.allowButtonClicked(); },
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wait = std::make_shared<ServerAuthWaitCondition>();
        wait->response = c.before;
        auto answered = waitingWorker(wait);
        auto window = ServerAuthWindowController::createWindow();
        window->setServer(QStringLiteral("vpn.example.test"), 443, wait);
        window->showWindow();
        EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("descriptionTextField"))
                        ->text()
                        .contains(QStringLiteral("\"vpn.example.test\"")));
        c.close(*window);
        // Ten seconds is less than the worker's own thirty, so a lost answer fails here rather
        // than as a wrong list.
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answered.get(), c.answer);
        // A bare close() answers {true, false}, so closing again after "allow" would show up below
        // if the window answered twice.
        window->close();
        window.reset();
        EXPECT_EQ(wait->response, c.answer) << "answered once";
    }
}

TEST_F(ServerAuthWindowControllerTest,
       ViewCertificateShowsTheServersCertificateAndKeepsTheQuestion) {
    TestPKI pki;
    LocalHttpServer server((pki.leaf.pem() + pki.intermediate.pem()).toUtf8(),
                           pki.leaf.keyPEM().toUtf8());
    ASSERT_TRUE(server.listening());
    auto wait = std::make_shared<ServerAuthWaitCondition>();
    ServerAuthWindowController window;
    window.setServer(QStringLiteral("127.0.0.1"), server.port(), wait);
    window.showWindow();

    window.viewCertificateButtonClicked();
    ASSERT_TRUE(eventuallyServingEvents(
        [&] { return window.findChild<CertificateViewerDialog*>() != nullptr; }, 15s));
    // Only the leaf is expected, although the server is given the leaf and the intermediate.
    EXPECT_EQ(window.serverCertificate(), pki.leaf.der());
    EXPECT_TRUE(window.isVisible()) << "the question stays open";
    EXPECT_TRUE(server.requests().isEmpty()) << "nothing beyond the handshake";
    std::lock_guard lock(wait->lock);
    EXPECT_TRUE(wait->response.isEmpty());
}

TEST_F(ServerAuthWindowControllerTest, ASilentServerNeverHoldsUpTheWindow) {
    // Accepts the connection and never says a word of TLS.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    ServerAuthWindowController window;
    // Short limits let the fetch give up well inside the ten seconds waited for below.
    window.setFetchLimits({1s, 1s});
    window.setServer(QStringLiteral("127.0.0.1"), silent.serverPort(),
                     std::make_shared<ServerAuthWaitCondition>());
    window.showWindow();
    auto* button = window.findChild<QPushButton*>(QStringLiteral("viewCertificateButton"));

    const auto start = std::chrono::steady_clock::now();
    window.viewCertificateButtonClicked();
    // Half a second is below either one-second limit, so a click that sat through the fetch would
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the click returns at once";
    // The button is disabled while the fetch runs, and its return to enabled is the sign of the
    // end that the test waits for.
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(eventuallyServingEvents([&] { return button->isEnabled(); }, 10s))
        << "the worker gave up within its limits";
    EXPECT_TRUE(window.serverCertificate().isEmpty());
    EXPECT_EQ(window.findChild<CertificateViewerDialog*>(), nullptr);
}

} // namespace
