/*
 * Exercises the polkit-backed authority against ever more complete surroundings: no bus, a bus
 * without polkit, a polkit name whose owner stays silent, and a real polkitd with its own rule.
 * The fixtures start the private bus and daemon, and small child processes running as other users
 * serve as the subjects to be judged. Whatever goes wrong on the way must end in a refusal, while
 * isRightDefined() also keeps a failed question apart from a negative answer.
 */
#include "framework/platform/authority/QFPolkitAuthority.h"

#include "framework/core/QFLog.h"
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"
#include "framework/ipc/admission/QFTolvaneHelperAuthorization.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/bus/PolkitDaemon.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/processes/ProcessCredentials.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace {

const QString kRight = QString::fromLatin1(QFTolvaneHelperAuthorization::kRightName);

/// Collects what the authority logs, to check that refusals say why.
class LogCapture {
public:
    // The sink holds a pointer to this object, so the object must stay in place for as long as the
    // sink is set. Lines are added under the lock because text() may be called while another
    // thread logs.
    LogCapture() {
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_lock);
            m_lines.append(text);
        });
    }
    // Replaces the sink before the members go away, otherwise later log lines would be appended to
    // a destroyed list.
    ~LogCapture() { QFLog::setSink({}); }
    QString text() const {
        std::scoped_lock lock(m_lock);
        return m_lines.join(QLatin1Char('\n'));
    }

private:
    mutable std::mutex m_lock; // guards m_lines
    QStringList m_lines;
};

TEST(PolkitAuthorityTest, ABusThatCannotBeReachedIsARefusal) {
    QTemporaryDir folder;
    // The folder is new and empty, so no socket can exist at this path.
    const SystemBusAddress nowhere(QStringLiteral("unix:path=") +
                                   folder.filePath(QStringLiteral("no-bus")));
    const LogCapture log;
    QFPolkitAuthority authority;
    EXPECT_FALSE(authority.checkRight(thisProcessCredentials(), kRight, true));
    EXPECT_TRUE(log.text().contains(QStringLiteral("CheckAuthorization")));
    // The result is an error and not the value false: whether the action exists could not be found
    // out.
    EXPECT_FALSE(authority.isRightDefined(kRight).ok());
}

class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSystemBus::available()) {
            // A skip or fatal failure in SetUp() keeps GoogleTest from running the test body, so
            // the bodies can use bus without a null check.
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        bus = std::make_unique<PrivateSystemBus>();
        ASSERT_TRUE(bus->started());
    }

    std::unique_ptr<PrivateSystemBus> bus;
};

TEST_F(PrivateBusTest, ABusWithoutPolkitIsARefusal) {
    const LogCapture log;
    QFPolkitAuthority authority;
    EXPECT_FALSE(authority.checkRight(thisProcessCredentials(), kRight, false));
    // This error name is the bus daemon's own reply for a name nobody owns, which shows that the
    // bus was reached and only polkit was absent.
    EXPECT_TRUE(log.text().contains(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")))
        << log.text().toStdString();
    EXPECT_FALSE(authority.isRightDefined(kRight).ok());
}

TEST_F(PrivateBusTest, APolkitThatNeverAnswersIsARefusalAfterTheReplyTimeout) {
    // Something owns polkit's name but never reads its messages.
    sd_bus* opened = nullptr;
    ASSERT_GE(sd_bus_open_system(&opened), 0);
    // Keeps the connection open, and with it the name, until the end of the test. Closing it
    // earlier would turn the silence into an unknown service.
    const std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> silent(opened, sd_bus_close_unref);
    ASSERT_GE(sd_bus_request_name(silent.get(), PolkitDaemon::kBusName, 0), 0);

    QFPolkitAuthority authority(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(authority.checkRight(thisProcessCredentials(), kRight, true));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound sits 50 ms under the 300 ms timeout to allow for timer slack, yet still
    // shows that the call waited. The upper bound is loose for slow machines but well below the
    // usual 25 s D-Bus timeout.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 10s);
}

/// A live process of the test running as `user`, to be the subject polkit checks (polkit looks
/// at the process itself: it must exist, with that start time and user).
class SubjectProcess {
public:
    // An unknown user or a failed fork leaves ready() false, which tests must check before using
    // the credentials.
    explicit SubjectProcess(const char* user) {
        const passwd* entry = ::getpwnam(user);
        if (!entry) {
            return;
        }
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        // Read before the fork so that the child can compare it with getppid() once its death
        // signal is set. A parent that died in between would never trigger the signal, and the
        // child would sleep on alone.
        const pid_t parent = ::getpid();
        const char* const argv[] = {"/bin/sleep", "600", nullptr};
        // The child drops groups first and the user last, since giving up root removes the right
        // to change groups. Any failed step exits with 127 instead of running as the wrong user.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The parent-death signal is set after the change of user, which would clear it.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(uid, uid, uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
                ::getppid() != parent) {
                ::_exit(127);
            }
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        if (pid < 0) {
            return;
        }
        // Stored before the wait below, so the destructor ends the child even if it never becomes
        // ready.
        m_pid = pid;
        m_credentials = processCredentials(pid, uid, gid);
        // Ready once it runs the program as its user.
        m_ready = m_credentials.startTime != 0 && eventually([&] {
                      // Until execv() the child keeps the name it inherited, and execv() comes
                      // after the change of user, so reading "sleep" proves both. The kernel ends
                      // the name with a newline, hence the trim.
                      QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
                      return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep";
                  });
    }
    ~SubjectProcess() { end(); }
    // A copy would kill and reap the same pid a second time, when it may already belong to another
    // process.
    SubjectProcess(const SubjectProcess&) = delete;
    SubjectProcess& operator=(const SubjectProcess&) = delete;

    bool ready() const { return m_ready; }
    const QFPeerCredentials& credentials() const { return m_credentials; }
    void end() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // Makes a second call do nothing, as when the destructor follows an explicit end().
            // The waitpid() before it matters too: an unreaped child would linger as a zombie with
            // its pid still taken.
            m_pid = -1;
        }
    }

private:
    // Means no child. The check for a positive pid in end() also keeps this value away from
    // kill(), where -1 addresses every process it may signal.
    pid_t m_pid = -1;
    QFPeerCredentials m_credentials;
    bool m_ready = false;
};

// The machine's accounts the rules name: one is granted the right, the other must authenticate
// as an administrator, which nobody can do here (no agent).
constexpr const char* kGrantedUser = "nobody";
constexpr const char* kAdminAuthUser = "daemon";

// The user name in the script has to match kGrantedUser. Other users get AUTH_ADMIN for this
// action, and NOT_HANDLED leaves other actions to polkit's remaining rules and defaults.
const QString kRules = QStringLiteral(
    "polkit.addRule(function(action, subject) {\n"
    "    if (action.id == \"com.quillfen.Tolvane.performAdminAction\") {\n"
    "        return subject.user == \"nobody\" ? polkit.Result.YES : polkit.Result.AUTH_ADMIN;\n"
    "    }\n"
    "    return polkit.Result.NOT_HANDLED;\n"
    "});\n");

class RealPolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "polkitd needs root";
        if (!PrivateSystemBus::available() || !PolkitDaemon::available()) {
            GTEST_SKIP() << "dbus-daemon or polkitd is not installed";
        }
        bus = std::make_unique<PrivateSystemBus>();
        ASSERT_TRUE(bus->started());
        polkit = std::make_unique<PolkitDaemon>(*bus, kRules,
                                                QStringLiteral(PATHMOOR_POLKIT_ACTION_FILE));
        ASSERT_TRUE(polkit->started()) << polkit->failure().toStdString();
    }

    std::unique_ptr<PrivateSystemBus> bus;
    // Declared after bus and so destroyed before it: the daemon goes away while its bus still
    // exists.
    std::unique_ptr<PolkitDaemon> polkit;
    // Constructed before SetUp() starts the bus, so it has to find the bus at the time of a call.
    QFPolkitAuthority authority;
};

TEST_F(RealPolkitTest, TheRuleDecidesForLiveSubjects) {
    SubjectProcess granted(kGrantedUser);
    SubjectProcess mustAuthenticate(kAdminAuthUser);
    ASSERT_TRUE(granted.ready());
    ASSERT_TRUE(mustAuthenticate.ready());

    for (const bool interaction : {true, false}) {
        SCOPED_TRACE(interaction ? "interaction allowed" : "no interaction");
        // checkAuthorization() tells a failed call from a refusal, which checkRight() folds into
        // one false. Testing ok() first makes a broken setup show its message.
        const QFResult<bool> grantedAnswer =
            authority.checkAuthorization(granted.credentials(), kRight, interaction);
        ASSERT_TRUE(grantedAnswer.ok()) << grantedAnswer.error().message.toStdString();
        EXPECT_TRUE(grantedAnswer.value());
        EXPECT_TRUE(authority.checkRight(granted.credentials(), kRight, interaction));
        // An administrator would have to authenticate, and no agent can ask anybody.
        EXPECT_FALSE(authority.checkRight(mustAuthenticate.credentials(), kRight, interaction));
    }
}

TEST_F(RealPolkitTest, ASubjectThatIsNotTheLiveProcessIsRefused) {
    SubjectProcess granted(kGrantedUser);
    ASSERT_TRUE(granted.ready());
    // The unchanged credentials pass first, so the refusals below can only come from what is
    // altered afterwards.
    ASSERT_TRUE(authority.checkRight(granted.credentials(), kRight, true));

    QFPeerCredentials laterProcess = granted.credentials();
    // Same pid and user but another start time, as if the pid had been reused by a later process.
    laterProcess.startTime += 1;
    EXPECT_FALSE(authority.checkRight(laterProcess, kRight, true));

    const QFPeerCredentials gone = granted.credentials();
    granted.end();
    EXPECT_FALSE(authority.checkRight(gone, kRight, true));
}

TEST_F(RealPolkitTest, AnActionPolkitDoesNotKnowIsRefused) {
    SubjectProcess granted(kGrantedUser);
    ASSERT_TRUE(granted.ready());
    // The subject is the one the rule grants, so the refusal is due to the action id alone.
    EXPECT_FALSE(authority.checkRight(granted.credentials(),
                                      QStringLiteral("com.quillfen.Tolvane.notInstalled"), true));
}

TEST_F(RealPolkitTest, TheInstalledActionIsKnownAndOthersAreNot) {
    const QFResult<bool> installed = authority.isRightDefined(kRight);
    ASSERT_TRUE(installed.ok()) << installed.error().message.toStdString();
    EXPECT_TRUE(installed.value());
    const QFResult<bool> other =
        authority.isRightDefined(QStringLiteral("com.quillfen.Tolvane.notInstalled"));
    // Here the question was answered, so the result is ok() with the value false, unlike the error
    // given when polkit cannot be reached.
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.value());
}

TEST_F(RealPolkitTest, TheHelperHalfHonoursAFormOnlyFromTheProcessPolkitGrants) {
    // The default authority is the polkit backend on the bus the environment names.
    QFAdministratorAuthority::setInstance({});
    SubjectProcess granted(kGrantedUser);
    SubjectProcess mustAuthenticate(kAdminAuthUser);
    ASSERT_TRUE(granted.ready());
    ASSERT_TRUE(mustAuthenticate.ready());

    for (const SubjectProcess* subject : {&granted, &mustAuthenticate}) {
        const QFResult<QFAuthorizationExternalForm> form =
            QFAuthorizationExternalForm::madeBy(subject->credentials());
        // A form can be made for either subject, so having one proves no right; the decision falls
        // when it is checked.
        ASSERT_TRUE(form.ok());
        const QString text = QString::fromLatin1(form.value().bytes().toBase64());
        EXPECT_EQ(QFTolvaneHelperAuthorization::checkAuthorization(text, subject->credentials()),
                  subject == &granted);
        // The granted process's form is worthless on another process's request.
        if (subject == &granted) {
            EXPECT_FALSE(QFTolvaneHelperAuthorization::checkAuthorization(
                text, mustAuthenticate.credentials()));
        }
    }
}

} // namespace
