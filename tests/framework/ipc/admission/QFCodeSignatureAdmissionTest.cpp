/** @brief Admission by code signature, judged on real client processes signed in many ways. */
#include "framework/ipc/admission/QFCodeSignatureAdmission.h"

#include "framework/codesign/requirements/QFAllowedClientRequirement.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"
#include "tests/support/system/signing/SignedTestClient.h"
#include "tests/support/system/signing/TestSigningIdentity.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using Verdict = QFClientAdmission::Verdict;

// Both requirements are built from this team and identifier, so every case that expects admission
// relies on the default test identity and the default SignedTestClient carrying the same two
// values.
const QString kTeam = QStringLiteral("R4KT9WQ2HB");
const QString kIdentifier = QStringLiteral("com.ostrelle.OstrellePathmoor");

// The two requirements handed to the admission differ only in the version given here: "1301" for
// full access and "1296" for limited access.
QString requirement(const QString& version) {
    return QStringLiteral("(%1)").arg(
        QFAllowedClientRequirement::clause(kIdentifier, version, kTeam));
}

// Each test gets its own folder and signing identity. client() puts a signed copy of the test
// program in the folder, and admit() runs such a copy, accepts its connection and returns the
// decision, so a test only has to vary how the copy is signed or how it is started.
class QFCodeSignatureAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "reading another process's mapped files needs root";
        // The identity is built as a member before SetUp() runs, so a failure to make it can only
        // be seen through error(). Stopping here keeps the tests from reporting wrong verdicts for
        // programs that were never signed properly.
        ASSERT_TRUE(identity.error().isEmpty()) << identity.error().toStdString();
    }

    // Makes a copy of the test client called `name`, signed as `how` describes, and returns its
    // path. A null `signer` means the fixture's own identity. Because the function returns a value
    // it cannot use ASSERT, so a failure is recorded by EXPECT and an empty path is returned.
    QString client(const QString& name, const SignedTestClient& how,
                   const TestSigningIdentity* signer = nullptr) {
        const QFResult<QString> path =
            how.make(QString::fromLatin1(PATHMOOR_ADMISSION_TEST_CLIENT), folder.path(), name,
                     (signer ? signer : &identity)->signingIdentity());
        EXPECT_TRUE(path) << path.error().message.toStdString();
        return path ? path.value() : QString();
    }

    /// Starts `program` as a client of a socket of the test's own, pins it at accept and asks the
    /// admission about it, trusting `anchor` (by default the test identity's). `beforeJudging`
    /// runs once the client has connected, just before it is judged.
    QFClientAdmission::Decision admit(const QString& program, bool allowLimitedAccess = true,
                                      const QStringList& extraArguments = {},
                                      const QStringList& environment = {},
                                      const TestSigningIdentity* anchorOf = nullptr,
                                      bool traced = false,
                                      const std::function<void()>& beforeJudging = {}) {
        const QString socketPath = folder.filePath(QStringLiteral("s"));
        // Each call within a test uses the same socket path, and bind() fails on a path that
        // already exists, so the socket file of the previous call has to go first. On the first
        // call there is nothing to remove, and the result is ignored.
        QFile::remove(socketPath);
        QFFileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroing the address supplies the NUL that ends the path, since the memcpy below copies
        // only the characters.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        EXPECT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
        // Listening before the client is started lets its connection wait in the backlog until the
        // accept below. A backlog of 1 is enough for the single client.
        EXPECT_EQ(::listen(listening.get(), 1), 0);

        QProcess process;
        QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
        // Loader variables inherited from the test run would reach the client and could get it
        // refused for a reason the case does not test. They are removed before `environment` is
        // applied, so a case that wants one of them can still set it.
        for (const char* name : {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}) {
            processEnvironment.remove(QString::fromLatin1(name));
        }
        // Entries have the form NAME=VALUE. The second section runs to the end of the string, so a
        // value may contain "=" itself: "A=b=c" gives the name "A" and the value "b=c".
        for (const QString& entry : environment) {
            processEnvironment.insert(entry.section(QLatin1Char('='), 0, 0),
                                      entry.section(QLatin1Char('='), 1));
        }
        process.setProcessEnvironment(processEnvironment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        killWithTest(process);
        // The client's "ping" is never answered, so it stays connected while it is judged.
        process.start(program, extraArguments + QStringList{QStringLiteral("--wait-stdin"),
                                                            QStringLiteral("--socket"), socketPath,
                                                            QStringLiteral("ping")});
        EXPECT_TRUE(process.waitForStarted(5000));
        // PTRACE_SEIZE attaches without stopping the client, so it can still go on and connect. It
        // happens before "go" is written, so the client is already traced by the time it is
        // judged.
        if (traced) {
            EXPECT_EQ(::ptrace(PTRACE_SEIZE, process.processId(), nullptr, nullptr), 0);
        }
        process.write("go\n");
        process.waitForBytesWritten(5000);

        // This default is what the caller gets when the client never connects or cannot be pinned.
        // Both paths also record a failure, so the test fails whatever verdict the default holds.
        QFClientAdmission::Decision decision;
        // The wait is bounded to ten seconds, because accept4() on its own would block the whole
        // test run if the client failed to start or connect.
        pollfd waiting{listening.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 10000) == 1) {
            QFFileDescriptor accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            QFResult<QFPeerProcess> peer = QFPeerProcess::ofSocket(accepted.get());
            EXPECT_TRUE(peer);
            if (peer) {
                // Confirms that the pinned peer is the process started above, so that the verdict
                // belongs to the intended program.
                EXPECT_EQ(peer.value().credentials().pid, process.processId());
                // The 1301 requirement comes first and grants full access; the 1296 one comes
                // second and grants limited access only. The lambda captures the anchor by value,
                // so the admission does not depend on a reference into the identity.
                auto admission = QFCodeSignatureAdmission::create(
                    requirement(QStringLiteral("1301")), requirement(QStringLiteral("1296")),
                    ::getegid(),
                    [pinned = (anchorOf ? anchorOf : &identity)->anchor()] { return pinned; });
                // Runs after the peer is pinned and right before evaluate(), so whatever it sets
                // up sees the judging but not the client's start-up.
                if (beforeJudging) {
                    beforeJudging();
                }
                decision = admission->evaluate(peer.value(), allowLimitedAccess, {});
            }
        } else {
            ADD_FAILURE() << "the client did not connect";
        }
        // The client is still waiting for its answer and would not end by itself. Waiting for its
        // exit also reaps it before the QProcess is destroyed and before another call takes over
        // the socket path.
        process.kill();
        process.waitForFinished(5000);
        return decision;
    }

    // Holds the signed copies, the socket and the other files of a test, and is deleted together
    // with the fixture.
    QTemporaryDir folder;
    TestSigningIdentity identity;
};

// Runs one freshly signed client per table row and compares the verdict. Each row changes one
// thing against the plain "signed" row, so an unexpected verdict points to the property that
// caused it.
TEST_F(QFCodeSignatureAdmissionTest, SignatureRequirementAndEntitlementsDecide) {
    DevelopmentIdentityOptions otherTeamOptions;
    otherTeamOptions.team = QStringLiteral("Z9Z9Z9Z9Z9");
    const TestSigningIdentity otherTeam(otherTeamOptions);
    ASSERT_TRUE(otherTeam.error().isEmpty());
    const auto withEntitlement = [](const char* key, const QVariant& value) {
        SignedTestClient how;
        how.entitlements = {{QString::fromLatin1(key), value}};
        return how;
    };
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    SignedTestClient tampered;
    tampered.tamper = true;
    // The versions lie on either side of the two limits. 1297 fails the 1301 requirement but meets
    // the 1296 one, so it gets limited access at most; 1295 fails both and is refused even where
    // limited access is allowed.
    SignedTestClient limited;
    limited.version = QStringLiteral("1297");
    SignedTestClient tooOld;
    tooOld.version = QStringLiteral("1295");
    SignedTestClient otherIdentifier;
    otherIdentifier.identifier = QStringLiteral("com.example.Other");

    // `signer` serves twice: it signs the program and supplies the trusted anchor. Null stands for
    // the fixture's identity in both places.
    struct Case {
        const char* name;
        SignedTestClient how;
        const TestSigningIdentity* signer;
        bool allowLimitedAccess;
        Verdict expected;
    };
    // The rows also fix two finer rules. allowLimitedAccess matters only to a client that misses
    // the full requirement: the current version is admitted without it, the older one is not. For
    // entitlements the value counts as well as the key: get-task-allow refuses with true but not
    // with false or 2, while disable-library-validation refuses with the number 1.
    const Case cases[] = {
        {"signed", {}, nullptr, true, Verdict::Admitted},
        {"signed, limited access not allowed", {}, nullptr, false, Verdict::Admitted},
        {"unsigned", unsigned_, nullptr, true, Verdict::Refused},
        {"tampered", tampered, nullptr, true, Verdict::Refused},
        {"another team under the pinned anchor", {}, &otherTeam, true, Verdict::Refused},
        {"another identifier", otherIdentifier, nullptr, true, Verdict::Refused},
        {"older version", limited, nullptr, true, Verdict::AdmittedWithLimitedAccess},
        {"older version, limited access not allowed", limited, nullptr, false, Verdict::Refused},
        {"below the lower version", tooOld, nullptr, true, Verdict::Refused},
        {"get-task-allow true", withEntitlement("com.apple.security.get-task-allow", true), nullptr,
         true, Verdict::Refused},
        {"get-task-allow false", withEntitlement("com.apple.security.get-task-allow", false),
         nullptr, true, Verdict::Admitted},
        {"get-task-allow 2", withEntitlement("com.apple.security.get-task-allow", 2), nullptr, true,
         Verdict::Admitted},
        {"disable-library-validation 1",
         withEntitlement("com.apple.security.cs.disable-library-validation", 1), nullptr, true,
         Verdict::Refused},
        {"allow-dyld-environment-variables true",
         withEntitlement("com.apple.security.cs.allow-dyld-environment-variables", true), nullptr,
         true, Verdict::Refused},
    };
    for (const Case& testCase : cases) {
        // The case name doubles as the file name, with spaces turned into underscores, so names
        // must stay unique and free of slashes.
        const QString program =
            client(QString::fromLatin1(testCase.name).replace(QLatin1Char(' '), QLatin1Char('_')),
                   testCase.how, testCase.signer);
        // A team's own anchor makes its signature valid, so only the team can refuse it.
        const QFClientAdmission::Decision decision =
            admit(program, testCase.allowLimitedAccess, {}, {}, testCase.signer);
        EXPECT_EQ(decision.verdict, testCase.expected) << testCase.name;
    }
}

TEST_F(QFCodeSignatureAdmissionTest, TheDecisionNamesTheProgramItWasMadeOn) {
    const QString program = client(QStringLiteral("signed"), {});
    const QFClientAdmission::Decision decision = admit(program);
    ASSERT_EQ(decision.verdict, Verdict::Admitted);
    struct stat status {};
    ASSERT_EQ(::stat(program.toLocal8Bit().constData(), &status), 0);
    // Device and inode identify the file itself rather than its path. The extra parentheses keep
    // the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(decision.program, (QFPeerProcess::FileIdentity{status.st_dev, status.st_ino}));
}

// Starts the same signed program in different ways, so the signature cannot be the reason for a
// refusal; what is loaded into the process or attached to it is.
TEST_F(QFCodeSignatureAdmissionTest, InjectedOrTracedCodeIsRefused) {
    const QString program = client(QStringLiteral("signed"), {});
    // A library only root may write is trusted; the same bytes writable by others are not.
    const QString library = QStringLiteral("/lib/x86_64-linux-gnu/libm.so.6");
    ASSERT_TRUE(QFile::exists(library));
    const QString writable = folder.filePath(QStringLiteral("libwritable.so"));
    ASSERT_TRUE(QFile::copy(library, writable));
    ASSERT_EQ(::chmod(writable.toLocal8Bit().constData(), 0666), 0);

    // This is the control case: loading an additional library with dlopen does not by itself lead
    // to refusal.
    EXPECT_EQ(admit(program, true, {QStringLiteral("--dlopen"), library}).verdict,
              Verdict::Admitted);
    EXPECT_EQ(admit(program, true, {QStringLiteral("--dlopen"), writable}).verdict,
              Verdict::Refused)
        << "a library others may write";
    // LD_LIBRARY_PATH takes a folder, the other two a library. That library is the one just
    // admitted through dlopen, so the refusal comes from the variable and not from the file it
    // names.
    for (const char* variable : {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}) {
        const QString value = QString::fromLatin1(variable) == QStringLiteral("LD_LIBRARY_PATH")
                                  ? folder.path()
                                  : library;
        EXPECT_EQ(
            admit(program, true, {}, {QString::fromLatin1(variable) + QLatin1Char('=') + value})
                .verdict,
            Verdict::Refused)
            << variable;
    }
    EXPECT_EQ(admit(program, true, {}, {}, nullptr, /*traced=*/true).verdict, Verdict::Refused);
}

// Calls make() directly because client() has the position-independent program built in. The
// tampered copy at the end shows that code mapped at the low address is really checked and not
// merely let through.
TEST_F(QFCodeSignatureAdmissionTest, ASealedProgramLinkedToAFixedAddressIsAdmitted) {
    // Not position-independent, as some interpreters are: its code is mapped low, at 0x400000.
    const QFResult<QString> program =
        SignedTestClient{}.make(QString::fromLatin1(PATHMOOR_ADMISSION_TEST_CLIENT_NO_PIE),
                                folder.path(), QStringLiteral("fixed"), identity.signingIdentity());
    ASSERT_TRUE(program) << program.error().message.toStdString();
    EXPECT_EQ(admit(program.value()).verdict, Verdict::Admitted);
    SignedTestClient tampered;
    tampered.tamper = true;
    const QFResult<QString> changed =
        tampered.make(QString::fromLatin1(PATHMOOR_ADMISSION_TEST_CLIENT_NO_PIE), folder.path(),
                      QStringLiteral("fixed-tampered"), identity.signingIdentity());
    ASSERT_TRUE(changed) << changed.error().message.toStdString();
    EXPECT_EQ(admit(changed.value()).verdict, Verdict::Refused);
}

// A copy grown after signing (to make the helper hash for long) differs from its sealed size:
// refused before a byte of it is read. Reads of the program while it is judged show as inotify
// access events.
TEST_F(QFCodeSignatureAdmissionTest, AProgramOfAnotherSizeThanItsSealIsRefusedUnread) {
    const QString program = client(QStringLiteral("grown"), {});
    QFile grown(program);
    ASSERT_TRUE(grown.open(QIODevice::Append));
    // Adds 1 << 20, that is 1,048,576 bytes, after signing, so the file no longer has the size
    // recorded in its seal.
    grown.write(QByteArray(1 << 20, 'x'));
    grown.close();
    // The unchanged copy proves that the watch works. Without it, a watch that never reported
    // anything would make the refused case pass as well.
    const QString same = client(QStringLiteral("same"), {});

    for (const auto& [copy, expected] :
         {std::pair{program, Verdict::Refused}, std::pair{same, Verdict::Admitted}}) {
        // With IN_NONBLOCK the read() below returns -1 when no event is queued; otherwise it would
        // block forever in the refused case, where no event is expected.
        QFFileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch.isValid());
        // The watch is added only from admit()'s callback, because starting the program reads the
        // file too and those reads must not be counted.
        const auto startWatching = [&] {
            ASSERT_GE(::inotify_add_watch(watch.get(), copy.toLocal8Bit().constData(), IN_ACCESS),
                      0);
        };
        EXPECT_EQ(admit(copy, true, {}, {}, nullptr, false, startWatching).verdict, expected);
        inotify_event events[16];
        const bool read = ::read(watch.get(), events, sizeof(events)) > 0;
        // The admitted copy must have been read, since its content has to be checked, and the
        // refused one must not have been touched.
        EXPECT_EQ(read, expected == Verdict::Admitted)
            << copy.toStdString() << (read ? " was read" : " was not read");
    }
}

// Needs no client process, so it stands outside the fixture and runs without root.
TEST(QFCodeSignatureAdmissionCreateTest, WithoutAFullRequirementNothingCanBeAdmitted) {
    EXPECT_FALSE(
        QFCodeSignatureAdmission::create(QString(), requirement(QStringLiteral("1296")), 0));
    // A requirement text that is present but incomplete is turned down just like an empty one.
    EXPECT_FALSE(QFCodeSignatureAdmission::create(QStringLiteral("identifier"), QString(), 0));
    // The requirement for limited access is optional: leaving it empty still gives a usable
    // admission.
    EXPECT_TRUE(
        QFCodeSignatureAdmission::create(requirement(QStringLiteral("1301")), QString(), 0));
}

} // namespace
