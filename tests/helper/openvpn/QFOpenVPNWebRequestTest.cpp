/** @brief The web request's steps against a task of the test's own: which management commands go
 *  out when, and when the next request is taken. */
#include "helper/openvpn/QFOpenVPNWebRequest.h"

#include "tests/support/Eventually.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The suffix is set by the build and begins with a dot, so "www" in front of it gives a host
// directly under the allowed domain.
const QString kUrl =
    QStringLiteral("http://www%1/").arg(QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX));
const QString kEnable = QStringLiteral("socket-filter enable\n");
const QString kDisable = QStringLiteral("socket-filter disable\n");

/// A task whose filter the test opens by hand; the child is a program that prints nothing, so
/// every fetch ends as a failure.
class FakeTask {
public:
    // One end of a datagram socket pair stands for the filter's descriptor. The tests send nothing
    // through it.
    FakeTask() { ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_filter); }
    ~FakeTask() {
        ::close(m_filter[0]);
        ::close(m_filter[1]);
    }

    // The callbacks hold a bare pointer to this object, so it must outlive the request made from
    // them. The tests declare the fake before the request, which destroys it after.
    QFOpenVPNWebRequest::Task task() {
        QFOpenVPNWebRequest::Task task;
        task.openFilter = [this]() -> std::optional<QFOpenVPNWebRequest::Filter> {
            std::scoped_lock lock(m_lock);
            // No filter yet: the request then has to send the enable command and wait to be told.
            if (!m_filterOpen) {
                return std::nullopt;
            }
            QFOpenVPNWebRequest::Filter filter;
            // A duplicate is handed out, so closing the request's descriptor leaves the one that
            // the destructor closes untouched.
            filter.descriptor.reset(::fcntl(m_filter[0], F_DUPFD_CLOEXEC, 0));
            filter.interfaceName = QStringLiteral("tun9");
            return filter;
        };
        task.alive = [] { return true; };
        task.writeManagement = [this](const QString& text) {
            std::scoped_lock lock(m_lock);
            m_written.append(text);
            return true;
        };
        task.report = [this](const std::optional<QVariantMap>& response, const QString& uid) {
            // The callback is copied under the lock and called after its release. It may start the
            // next request, which can come back into openFilter or writeManagement; they take the
            // same mutex, which is not recursive, and would deadlock.
            std::function<void(const QString&)> heard;
            {
                std::scoped_lock lock(m_lock);
                m_reports.append(uid +
                                 (response ? QStringLiteral(":ok") : QStringLiteral(":fail")));
                heard = m_onReport;
            }
            if (heard) {
                heard(uid);
            }
        };
        return task;
    }

    /// Runs `heard` with each report's identifier, as the client that hears it does.
    void setOnReport(std::function<void(const QString&)> heard) {
        std::scoped_lock lock(m_lock);
        m_onReport = std::move(heard);
    }

    void setFilterOpen(bool open) {
        std::scoped_lock lock(m_lock);
        m_filterOpen = open;
    }
    QStringList written() const {
        std::scoped_lock lock(m_lock);
        return m_written;
    }
    QStringList reports() const {
        std::scoped_lock lock(m_lock);
        return m_reports;
    }

private:
    int m_filter[2] = {-1, -1};
    mutable std::mutex m_lock; // guards every field below
    bool m_filterOpen = false;
    QStringList m_written;
    QStringList m_reports;
    std::function<void(const QString&)> m_onReport;
};

// /bin/true exits at once with no output, so a fetch that got its filter ends without a response
// and is reported as ":fail".
std::shared_ptr<QFOpenVPNWebRequest> makeRequest(FakeTask& fake) {
    auto request = QFOpenVPNWebRequest::create(fake.task());
    request->setProgram(QStringLiteral("/bin/true"));
    return request;
}

TEST(QFOpenVPNWebRequestTest, AnOpenFilterIsUsedAtOnceAndTheNextRequestWaitsForItsClose) {
    FakeTask fake;
    fake.setFilterOpen(true);
    const auto request = makeRequest(fake);
    ASSERT_TRUE(request->webRequest(kUrl, QStringLiteral("1")));
    ASSERT_TRUE(
        eventually([&] { return fake.reports() == QStringList{QStringLiteral("1:fail")}; }));
    // Checked without waiting: the disable command must already be out when the report is heard.
    EXPECT_EQ(fake.written(), QStringList{kDisable}) << "no enable: the filter was open";

    // Reported, but the program has not closed the filter yet.
    EXPECT_FALSE(request->webRequest(kUrl, QStringLiteral("2")));
    request->filterClosed();
    EXPECT_TRUE(request->webRequest(kUrl, QStringLiteral("3")));
    // The two reports are those of requests 1 and 3.
    EXPECT_TRUE(eventually([&] { return fake.reports().size() == 2; }));
}

TEST(QFOpenVPNWebRequestTest, AWaitingRequestGoesOnWhenTheFilterOpens) {
    FakeTask fake;
    const auto request = makeRequest(fake);
    ASSERT_TRUE(request->webRequest(kUrl, QStringLiteral("1")));
    ASSERT_TRUE(eventually([&] { return fake.written() == QStringList{kEnable}; }));
    EXPECT_TRUE(fake.reports().isEmpty());
    // The filter is opened before the request is told, because openFilter is how it gets the
    // descriptor and would still return nothing otherwise.
    fake.setFilterOpen(true);
    request->filterOpened();
    EXPECT_TRUE(eventually([&] { return fake.written() == QStringList({kEnable, kDisable}); }));
    EXPECT_TRUE(
        eventually([&] { return fake.reports() == QStringList{QStringLiteral("1:fail")}; }));
}

// A request that got no filter has none to close: the client that hears its failure may send the
// next request at once, and it is taken.
TEST(QFOpenVPNWebRequestTest, ARequestThatGotNoFilterLetsTheNextInBeforeItsFailureIsHeard) {
    const struct {
        const char* name;
        bool programRefuses; ///< ">OPENSF:" without a filter; otherwise the wait passes
    } rows[] = {{"the program has no filter to give", true}, {"the filter never opens", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeTask fake;
        const auto request = makeRequest(fake);
        QFOpenVPNWebRequest::Timing timing;
        // With 60s the wait cannot run out within the 30s allowed below, so the refusal alone can
        // end the request. With 50ms the wait runs out by itself.
        timing.filterWait = row.programRefuses ? 60s : 50ms;
        request->setTiming(timing);
        // -1 means that the failure was not heard yet, 0 that the next request was refused and 1
        // that it was taken. It is atomic because the callback may run on another thread than the
        // test.
        std::atomic<int> nextTaken{-1};
        // The callback gets a bare pointer, since a shared one stored in the fake would keep the
        // request alive beyond the test's own handle. Checking for "1" keeps the failure of
        // request 2 from starting yet another request.
        fake.setOnReport([&, raw = request.get()](const QString& uid) {
            if (uid == QStringLiteral("1")) {
                nextTaken = raw->webRequest(kUrl, QStringLiteral("2")) ? 1 : 0;
            }
        });
        ASSERT_TRUE(request->webRequest(kUrl, QStringLiteral("1")));
        // The enable command shows that the request has found no filter, so the refusal below
        // meets a request that is under way.
        ASSERT_TRUE(eventually([&] { return fake.written() == QStringList{kEnable}; }));
        if (row.programRefuses) {
            request->filterFailed();
        }
        ASSERT_TRUE(eventually([&] { return nextTaken != -1; }, 30s));
        EXPECT_EQ(nextTaken, 1) << "refused as if the failed request still ran";
        // Request 2 may still be running, and its report calls back into locals of this round. It
        // has to end before they go out of scope.
        request->cancel(30s);
    }
}

TEST(QFOpenVPNWebRequestTest, ACancelledRequestIsReportedBeforeCancelReturnsAndNoneIsTakenAfter) {
    FakeTask fake;
    const auto request = makeRequest(fake);
    ASSERT_TRUE(request->webRequest(kUrl, QStringLiteral("1")));
    ASSERT_TRUE(eventually([&] { return !fake.written().isEmpty(); }));
    request->cancel(5s);
    // Compared at once, without eventually(): the report must be there when cancel returns, and
    // there must be exactly one.
    EXPECT_EQ(fake.reports(), QStringList{QStringLiteral("1:fail")});
    EXPECT_FALSE(request->webRequest(kUrl, QStringLiteral("2")));
}

TEST(QFOpenVPNWebRequestTest, OnlyURLsUnderTheSuffixAreAllowed) {
    const QString suffix = QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX);
    // Allowed are hosts below the suffix, whatever their case. Refused are the bare domain (mid(1)
    // drops the leading dot), a host that goes on after the suffix, a URL with the suffix in its
    // path alone, and an empty URL.
    const struct {
        QString url;
        bool allowed;
    } rows[] = {
        {QStringLiteral("https://a") + suffix + QStringLiteral("/x?y=1"), true},
        {QStringLiteral("http://A") + suffix.toUpper() + QStringLiteral("/"), true},
        {QStringLiteral("http://") + suffix.mid(1) + QStringLiteral("/"), false},
        {QStringLiteral("http://a") + suffix + QStringLiteral(".other.test/"), false},
        {QStringLiteral("http://evil.test/") + suffix, false},
        {QString(), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(QFOpenVPNWebRequest::urlAllowed(QUrl(row.url, QUrl::StrictMode)), row.allowed)
            << row.url.toStdString();
    }
}

} // namespace
