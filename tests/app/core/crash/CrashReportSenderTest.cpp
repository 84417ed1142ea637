// The crash report's text and post against a loopback web server, and what start-up does with
// a pending report of a crashed process.
#include "app/core/crash/CrashReportSender.h"
#include "app/core/crash/ApplicationCrashReporting.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/codecs/QFBase64.h"
#include "framework/platform/crash/QFCrashReport.h"
#include "framework/platform/crash/QFCrashReporter.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/CrashedRun.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/LocalHttpServer.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Follows a crash report from its text, through the web post, to what start-up does with the file
// afterwards. The sender tests store a loopback address in preferences kept under a temporary
// root, then serve events until the sender answers or is cancelled. The start-up tests put a
// report on disk, by crashing a child or writing junk, and install a presenter with a fixed
// outcome. They then run the start-up code in a forked process, whose exit status carries its
// verdict back, and whether the report file is still there is the result that matters.
class CrashReportSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before the reset, so preferences opened from here on see the test's
        // own folder.
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
    }
    void TearDown() override {
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
    }
    void pointAt(const QString& address) {
        QFPreferences::userPreferences()->setObject(
            address, QString::fromLatin1(CrashReportSender::kAddressKey));
    }
    /// Sends `text` and waits for the one `finished`: [sent, failure].
    std::pair<bool, QString> sendAndWait(CrashReportSender& sender, const QString& text) {
        // Empty until an answer comes, which keeps "no answer" apart from "answered: not sent".
        // The connection made below outlives this call and writes into this local, so use a sender
        // for one call only.
        std::optional<std::pair<bool, QString>> result;
        QObject::connect(&sender, &CrashReportSender::finished,
                         [&](bool sent, const QString& failure) { result.emplace(sent, failure); });
        sender.send(text);
        EXPECT_TRUE(eventuallyServingEvents([&] { return result.has_value(); }, 15s));
        return result.value_or(std::pair<bool, QString>{false, QStringLiteral("no answer")});
    }

    TemporaryRoot m_root;
};

TEST_F(CrashReportSenderTest, TextAndBodyFollowTheForm) {
    // An empty address or comment becomes "None listed", while an empty report, as in the next
    // check, leaves nothing after the separator. The space before "Crash Comments" is part of the
    // expected text.
    EXPECT_EQ(CrashReportSender::reportText({}, {}, QStringLiteral("the report")),
              QStringLiteral("Contact Email: None listed\n Crash Comments: None listed\n\n---\n\n"
                             "the report"));
    EXPECT_EQ(
        CrashReportSender::reportText(QStringLiteral("a@b.test"), QStringLiteral("it hung"), {}),
        QStringLiteral("Contact Email: a@b.test\n Crash Comments: it hung\n\n---\n\n"));
    // Bytes whose standard base64 holds "+" and "/", and a length that needs padding.
    const QString text = QString::fromLatin1("\xfb\xff\xbf\xfe");
    const QByteArray body = CrashReportSender::postBody(text);
    // The marker "&report=" is eight characters long, so the value starts eight past its index.
    const QByteArray value = body.mid(body.indexOf("&report=") + 8);
    EXPECT_TRUE(body.startsWith("product=ostrelle&platform=mac&report="));
    // In a form body a plus sign reads as a space and a percent sign starts an escape, so the
    // value must hold neither.
    EXPECT_FALSE(value.contains('+') || value.contains('/') || value.contains('%'));
    // The four characters take two bytes each in UTF-8, eight in all. Standard base64 gives
    // "w7vDv8K/w74=", so the slash must come out as its URL-safe substitute, and the two bytes
    // left over after two groups of three give the single "=" checked next.
    EXPECT_TRUE(value.contains('-') || value.contains('_'));
    EXPECT_TRUE(value.endsWith('=')) << value.constData();
    EXPECT_EQ(QFBase64::dataFromBase64URLSafeString(QString::fromLatin1(value)), text.toUtf8());
}

TEST_F(CrashReportSenderTest, APostCountsAsSentOnlyWhenThePageTookIt) {
    LocalHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setResponse("/tools/crashreport/", {200, "thanks"});
    server.setResponse("/broken/", {500, "no"});
    // The status alone would count as success, so this case can fail only because the answer does
    // not arrive in time.
    server.setResponse("/slow/", {200, {}, true});
    // Opening a server and closing it again yields a loopback address with a real port that nobody
    // listens on any more. The address has to be taken before the close.
    LocalHttpServer closed;
    const QString closedAddress = closed.url(QStringLiteral("/tools/crashreport/"));
    closed.close();

    struct Case {
        const char* name;
        QString address;
        bool sent;
    } const cases[] = {
        {"the page answers 200", server.url(QStringLiteral("/tools/crashreport/")), true},
        {"an error page", server.url(QStringLiteral("/broken/")), false},
        {"nobody listens", closedAddress, false},
        {"no answer within the limit", server.url(QStringLiteral("/slow/")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The address is stored before the sender exists, so the case holds whether the sender
        // reads it when built or when sending.
        pointAt(c.address);
        CrashReportSender sender;
        // Far below the 15 seconds that the helper waits, so the slow case ends by the sender's
        // own limit.
        sender.setTimeout(500ms);
        const auto [sent, failure] = sendAndWait(sender, QStringLiteral("report text"));
        EXPECT_EQ(sent, c.sent);
        // The failure text is empty exactly when the post was sent.
        EXPECT_EQ(failure.isEmpty(), c.sent) << failure.toStdString();
    }
    // Must stop the test here, since taking the first element of an empty list is not allowed.
    ASSERT_FALSE(server.requests().isEmpty());
    // The cases run in table order and the page that answers 200 comes first, so the first request
    // is that case's post.
    const LocalHttpServer::Request first = server.requests().first();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.body, CrashReportSender::postBody(QStringLiteral("report text")));
    EXPECT_EQ(first.headers.value("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(CrashReportSenderTest, CancelEndsThePostWithoutAnAnswer) {
    LocalHttpServer server;
    server.setResponse("/slow/", {200, {}, true});
    pointAt(server.url(QStringLiteral("/slow/")));
    CrashReportSender sender;
    bool answered = false;
    QObject::connect(&sender, &CrashReportSender::finished, [&] { answered = true; });
    sender.send(QStringLiteral("report"));
    // Waits until the server has the request, so that the cancel meets a post already under way.
    ASSERT_TRUE(eventuallyServingEvents([&] { return !server.requests().isEmpty(); }));
    sender.cancel();
    EXPECT_FALSE(sender.isSending());
    // This wait is meant to run out: events are served for 300 ms, long enough for a queued answer
    // to be delivered if the cancel had left one.
    EXPECT_FALSE(eventuallyServingEvents([&] { return answered; }, 300ms));
}

/// Answers every report with one outcome and records what it was shown.
class RecordingPresenter : public CrashReportPresenter {
public:
    RecordingPresenter(CrashReportOutcome outcome, QStringList* shown)
        : m_outcome(outcome), m_shown(shown) {}
    CrashReportOutcome showReport(const QString& reportText) override {
        m_shown->append(reportText);
        return m_outcome;
    }

private:
    CrashReportOutcome m_outcome;
    // Not owned. It points at a list in the test's body, so no report may be shown through this
    // presenter once that list is gone.
    QStringList* m_shown;
};

class ApplicationCrashReportingTest : public ::testing::Test {
protected:
    // The presenter is shared by the whole process, so it is dropped here to keep it out of the
    // next test.
    void TearDown() override { ApplicationCrashReporting::setPresenter({}); }

    /// A child process that enables capture in the folder and dies of SIGSEGV.
    void crashAChild() { crashACapturingProcess(m_folder); }

    TemporaryRoot m_root;
    // Initialised from m_root, so it must stay declared after it.
    const QString m_folder = m_root.file(QStringLiteral("reports"));
};

TEST_F(ApplicationCrashReportingTest, ACaughtCrashIsOfferedAndKeptOnlyWhenItsPostFailed) {
    struct Case {
        const char* name;
        std::optional<CrashReportOutcome> outcome; ///< none: no window
        bool kept;
    } const cases[] = {
        {"sent", CrashReportOutcome::Sent, false},
        {"cancelled", CrashReportOutcome::Cancelled, false},
        {"the post failed", CrashReportOutcome::SendFailed, true},
        {"no window to show it", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round needs a crash of its own, because the round before ends by purging the
        // report.
        crashAChild();
        const QFCrashReporter reporter(m_folder);
        ASSERT_TRUE(reporter.hasPendingCrashReport());
        QStringList shown;
        ApplicationCrashReporting::setPresenter(
            c.outcome ? std::make_unique<RecordingPresenter>(*c.outcome, &shown) : nullptr);

        // Forked, so the test process keeps its own signal handlers.
        const pid_t child = ::fork();
        // The presenter fills the child's copy of the list, which the parent never sees, so the
        // child judges it and reports 0 or 1. It leaves through _exit so that the exit handlers
        // and buffered output inherited from the test process are not run twice.
        if (child == 0) {
            ApplicationCrashReporting::startCrashReporting(m_folder);
            const bool keptAsExpected = reporter.hasPendingCrashReport() == c.kept;
            const bool showedIt = !c.outcome || (shown.size() == 1 &&
                                                 shown.first().contains(QStringLiteral("SIGSEGV")));
            ::_exit(keptAsExpected && showedIt ? 0 : 1);
        }
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs, so a child that hangs fails the
        // test after 30 seconds instead of blocking it.
        ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(reporter.hasPendingCrashReport(), c.kept);
        // Clears a report that was kept, so the next case starts clean; it must also succeed when
        // start-up has already removed the report.
        EXPECT_TRUE(reporter.purgePendingCrashReport().ok());
    }
}

TEST_F(ApplicationCrashReportingTest, AnUnreadableReportIsRemovedWithoutBeingShown) {
    QDir().mkpath(m_folder);
    QFile report(QFCrashReporter(m_folder).reportPath());
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.write("not a report\n");
    // Closing writes out the buffered bytes before the fork, so the child finds the whole content
    // on disk.
    report.close();
    QStringList shown;
    // A shown report with this outcome would be kept, so its disappearance can only come from its
    // being unreadable.
    ApplicationCrashReporting::setPresenter(
        std::make_unique<RecordingPresenter>(CrashReportOutcome::SendFailed, &shown));
    const pid_t child = ::fork();
    if (child == 0) {
        ApplicationCrashReporting::startCrashReporting(m_folder);
        ::_exit(shown.isEmpty() && !QFCrashReporter(m_folder).hasPendingCrashReport() ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
