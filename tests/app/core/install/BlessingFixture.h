/** @brief The installed-helper layouts, blesser and log the blessing's tests share. */
#pragma once

#include "app/core/install/QFBlessTolvaneHelper.h"
#include "framework/codesign/QFCodeSigner.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/app/core/install/FakeHelperServer.h"
#include "tests/support/fakes/RecordingAuthority.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/signing/TestSigningIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

// Lays helper installations out on disk under a temporary root and builds the QFBlessTolvaneHelper
// under test against them. SetUp pins the signing anchors, signs an own copy at version 59 and
// diverts the log; a test then uses install() for the program, units and mask, and serve() for a
// fake helper on the command socket. helper() ties the pieces together and hands over the blesser
// held at that moment, so a test that replaces m_blesser must do so before calling it. Blessings,
// questions about rights, commands and log lines are recorded by the fakes and read back
// afterwards.
inline const QString kLabel = QStringLiteral("com.ostrelle.PathmoorHelper");

// Creates the parent directories first and truncates, so a shorter file written over a longer one
// leaves no old tail. A failed ASSERT returns from this function but not from its caller, which
// goes on with its next step.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

/// The application's own information: the label and requirement the build ships.
inline QVariantMap shippedInfo() {
    // PATHMOOR_APP_BUNDLE is a string literal supplied from outside the source, so the information
    // is read from a real bundle and not from the temporary one.
    QFile file(QStringLiteral(PATHMOOR_APP_BUNDLE) + QStringLiteral("/Contents/Info.plist"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const auto parsed = QFPropertyList::parse(file.readAll());
    // A file that does not parse gives an empty map, the same result as one that cannot be opened;
    // callers cannot tell the two apart.
    return parsed ? parsed.value().toMap() : QVariantMap();
}

/// Records what it was asked to bless, and answers as told.
class RecordingBlesser : public QFBlessTolvaneHelper::Blesser {
public:
    QFStatus bless(const QString& label, const QString& appBundlePath) override {
        // The lock is held while m_onBless runs, so that callback must not call blessed(): the
        // mutex is not recursive.
        const std::scoped_lock lock(m_lock);
        // One entry per call, label and bundle path parted by a space. It is appended before the
        // answer is chosen, so a refused blessing is counted too.
        m_blessed.append(label + QLatin1Char(' ') + appBundlePath);
        if (m_onBless) {
            m_onBless();
        }
        return m_fails ? QFStatus(QFError{QStringLiteral("bless"), 0, QStringLiteral("refused")})
                       : QFStatus();
    }
    QStringList blessed() const {
        const std::scoped_lock lock(m_lock);
        return m_blessed;
    }
    // Neither setter takes the lock, so both are to be called before the blessing under test
    // starts.
    void setFails(bool fails) { m_fails = fails; }
    void setOnBless(std::function<void()> onBless) { m_onBless = std::move(onBless); }

private:
    mutable std::mutex m_lock; // guards m_blessed
    QStringList m_blessed;
    bool m_fails = false;
    std::function<void()> m_onBless;
};
/// How a helper lies installed in the test's root.
struct Installed {
    // Goes into the program's text and into its signed manifest. The default equals the own copy's
    // version, so a plain Installed{} describes a current helper.
    int version = 59;
    // Chooses the ListenStream path in the socket unit, by which an older helper is told to be of
    // the earlier generation.
    bool legacySocket = false;
    bool otherTeam = false;      ///< signed through our anchor, but by another team
    bool foreignAnchor = false;  ///< signed by an identity whose anchor nobody pinned
    bool tampered = false;       ///< the program changed after it was signed
    bool masked = false;         ///< the administrator masked the socket unit
    bool withoutProgram = false; ///< the service unit names no program
};

/// A temporary root with our anchors pinned, the application's own copy of the helper at version
/// 59, a recording blesser and authority, and the log kept.
class QFBlessTolvaneHelperTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, possibly before any
    // server exists.
    void SetUp() override {
        ASSERT_EQ(m_identity.error(), QString());
        ASSERT_EQ(m_otherTeam.error(), QString());
        ASSERT_EQ(m_foreign.error(), QString());
        ASSERT_TRUE(m_bundle.isValid());
        // Both anchors ours: another team's signature chains, but misses the requirement.
        QByteArray anchors;
        for (const TestSigningIdentity* identity : {&m_identity, &m_otherTeam}) {
            QFile anchor(identity->anchorPath());
            ASSERT_TRUE(anchor.open(QIODevice::ReadOnly));
            // The anchor files are joined end to end into the one pinned file. m_foreign is left
            // out, so what it signs does not chain to a pinned anchor.
            anchors += anchor.readAll();
        }
        const QString pinned = QFPaths::path(QFPaths::Key::CodeSigningAnchor);
        writeFile(pinned, anchors);
        // Gives the file mode 0644 whatever the umask: the owner writes, group and others just
        // read.
        QFile::setPermissions(pinned, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::ReadOther);
        ownCopy(59);
        // The sink captures the fixture and may be called from other threads than the test's,
        // hence the lock around the append.
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            const std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
    }
    // The server goes first, because its answers may capture this fixture and run on channel
    // threads. The sink is removed last, so lines logged while stopping still land in m_log, and
    // before the fixture it points to is destroyed.
    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
        QFLog::setSink({});
    }

    // The version stands in the text so that programs of different versions differ in their bytes:
    // program(58) contains "# helper 58".
    static QByteArray program(int version) {
        return QStringLiteral("#!/bin/sh\n# helper %1\n").arg(version).toUtf8();
    }
    // The version is carried as text under CFBundleVersion, so 59 becomes "59".
    static QFCodeManifest helperManifest(int version) {
        QFCodeManifest manifest;
        manifest.identifier = kLabel;
        manifest.info = {{QStringLiteral("CFBundleVersion"), QString::number(version)}};
        return manifest;
    }
    // Puts a helper into the temporary bundle, signed by m_identity. This is the copy whose
    // version the installed one is measured against.
    void ownCopy(int version) {
        const QString path =
            m_bundle.path() + QStringLiteral("/Contents/Library/LaunchServices/") + kLabel;
        writeFile(path, program(version));
        ASSERT_TRUE(
            QFCodeSigner::signProgram(path, helperManifest(version), m_identity.signingIdentity())
                .ok());
    }
    QString installedProgram() const { return QFPaths::path(QFPaths::Key::HelperProgram); }
    // Writes over whatever is installed, but takes away no mask left by an earlier call; a test
    // that goes through several layouts removes maskPath() itself.
    void install(const Installed& helper) {
        const QString path = installedProgram();
        writeFile(path, program(helper.version));
        // foreignAnchor takes precedence when both signer flags are set.
        const TestSigningIdentity& signer = helper.foreignAnchor ? m_foreign
                                            : helper.otherTeam   ? m_otherTeam
                                                                 : m_identity;
        ASSERT_TRUE(QFCodeSigner::signProgram(path, helperManifest(helper.version),
                                              signer.signingIdentity())
                        .ok());
        // Must follow the signing: the added line changes the bytes the signature was made for.
        if (helper.tampered) {
            writeFile(path, program(helper.version) + "exit 0\n");
        }
        // Without a program the unit file still exists, with an empty line where ExecStart would
        // stand.
        const QString execStart = helper.withoutProgram
                                      ? QString()
                                      : QStringLiteral("ExecStart=/usr/local/libexec/") + kLabel;
        writeFile(QFPaths::path(QFPaths::Key::HelperServiceUnit),
                  QStringLiteral("[Service]\nType=simple\n%1\n").arg(execStart).toUtf8());
        const QString socket = helper.legacySocket
                                   ? QString::fromLatin1(QFBlessTolvaneHelper::kLegacySocketPath)
                                   : QStringLiteral("/run/com.ostrelle.PathmoorHelper.socket");
        writeFile(QFPaths::path(QFPaths::Key::HelperSocketUnit),
                  QStringLiteral("[Socket]\nListenStream=%1\n").arg(socket).toUtf8());
        if (helper.masked) {
            const QString mask = maskPath();
            QDir().mkpath(QFileInfo(mask).absolutePath());
            // systemd treats a unit linked to /dev/null as masked. QFile::link does not overwrite,
            // so a second masked install fails here unless the old link was removed.
            ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), mask));
        }
    }
    // /run/systemd/system is systemd's directory for runtime units, here moved below the test's
    // root.
    static QString maskPath() {
        return QFPaths::rooted(QStringLiteral("/run/systemd/system/") + kLabel +
                               QStringLiteral(".socket"));
    }
    // Leaves the mask and the own copy in place. Removing a missing file merely returns false, so
    // this may be called with nothing installed.
    void uninstall() {
        QFile::remove(installedProgram());
        QFile::remove(QFPaths::path(QFPaths::Key::HelperServiceUnit));
        QFile::remove(QFPaths::path(QFPaths::Key::HelperSocketUnit));
    }
    // Short limits keep the waiting tests quick: ten ticks of 20 ms come to 200 ms. Fields not set
    // here keep their defaults.
    QFBlessTolvaneHelper::Timing fastTiming() const {
        QFBlessTolvaneHelper::Timing timing;
        timing.interval = std::chrono::milliseconds(20);
        timing.pingLimit = std::chrono::seconds(2);
        return timing;
    }
    QFBlessTolvaneHelper helper() {
        return QFBlessTolvaneHelper(m_bundle.path(), shippedInfo(), m_blesser, fastTiming());
    }
    // The socket is already listening when this returns, so a client may connect at once.
    void serve(FakeHelperServer::Answer answer) {
        m_server =
            FakeHelperServer::listen(QFPaths::path(QFPaths::Key::HelperSocket), std::move(answer));
    }
    QStringList log() const {
        const std::scoped_lock lock(m_logLock);
        return m_log;
    }

    // Declared first, so it is destroyed last and outlives the members below.
    TemporaryRoot m_root;
    TestSigningIdentity m_identity;
    TestSigningIdentity m_otherTeam{DevelopmentIdentityOptions{QStringLiteral("Z9OTHER000")}};
    // Made separately from m_identity; SetUp does not pin its anchor.
    TestSigningIdentity m_foreign;
    QTemporaryDir m_bundle;
    std::shared_ptr<RecordingBlesser> m_blesser = std::make_shared<RecordingBlesser>();
    std::shared_ptr<RecordingAuthority> m_authority = std::make_shared<RecordingAuthority>();
    // Initialised from m_authority and therefore declared after it. Tests set the answer and read
    // the questions through m_authority.
    InstalledAuthority m_installedAuthority{m_authority};
    // Null until serve() is called, which is how a test has no helper answering.
    std::shared_ptr<FakeHelperServer> m_server;
    mutable std::mutex m_logLock; // guards m_log
    QStringList m_log;
};
