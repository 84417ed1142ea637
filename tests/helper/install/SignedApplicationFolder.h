/** @brief A signed application folder to install from, made for one test. */
#pragma once

#include "framework/codesign/QFCodeSigner.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/support/system/signing/TestSigningIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

/// "<folder>/<name>" holding the bundle information (Contents/Info.plist), a program
/// (Contents/MacOS/pathmoor: a script that writes its arguments to `argumentsFile()`), and the
/// helper files at the table's relative paths, each file signed by its detached signature. Call
/// `sign` after any change that should carry a valid bundle signature. Main test thread only.
class SignedApplicationFolder {
public:
    explicit SignedApplicationFolder(
        const QString& name = QStringLiteral("Ravelock Pathmoor.app"),
        const QString& bundleName = QStringLiteral("Ravelock Pathmoor"),
        const DevelopmentIdentityOptions& identity = {})
        : m_identity(identity), m_path(m_folder.path() + QLatin1Char('/') + name) {
        setInfo({{QStringLiteral("CFBundleName"), bundleName},
                 {QStringLiteral("CFBundleExecutable"), QStringLiteral("pathmoor")},
                 {QStringLiteral("CFBundleIdentifier"),
                  QStringLiteral("com.ostrelle.OstrellePathmoor")},
                 {QStringLiteral("CFBundleVersion"), QStringLiteral("1301")}});
        write(QStringLiteral("Contents/MacOS/pathmoor"),
              QStringLiteral("#!/bin/sh\necho \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                  .arg(argumentsFile())
                  .toUtf8());
        QFile::setPermissions(file(QStringLiteral("Contents/MacOS/pathmoor")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        setSettings(QByteArrayLiteral("<plist version=\"1.0\"><dict/></plist>\n"));
    }

    QString path() const { return m_path; }
    QString file(const QString& relative) const { return m_path + QLatin1Char('/') + relative; }
    /// Where the program writes the arguments it was started with.
    QString argumentsFile() const { return m_folder.path() + QStringLiteral("/arguments"); }
    QString identityError() const { return m_identity.error(); }
    QString anchorPath() const { return m_identity.anchorPath(); }

    void write(const QString& relative, const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(file(relative)).absolutePath());
        QFile out(file(relative));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.write(bytes);
        }
    }
    void setInfo(const QVariantMap& info) const {
        write(QStringLiteral("Contents/Info.plist"),
              QFPropertyList::serialize(info, QFPropertyList::Format::XML).value());
    }
    /// The settings file with a fresh detached signature.
    void setSettings(const QByteArray& bytes) const {
        write(kSettings, bytes);
        QFCodeManifest manifest;
        manifest.identifier = QStringLiteral("com.ostrelle.TolvaneTools");
        manifest.info = {{QStringLiteral("CFBundleVersion"), QStringLiteral("1")}};
        const auto signature =
            QFCodeSigner::signFile(file(kSettings), manifest, m_identity.signingIdentity());
        write(kSettings + QStringLiteral(".sig"), signature ? signature.value() : QByteArray());
    }
    /// Signs the whole folder as the application with `version`; false when signing failed.
    bool sign(const QString& version = QStringLiteral("1301")) const {
        QFCodeManifest manifest;
        manifest.identifier = QStringLiteral("com.ostrelle.OstrellePathmoor");
        manifest.info = {{QStringLiteral("CFBundleVersion"), version}};
        return QFCodeSigner::signBundle(m_path, manifest, m_identity.signingIdentity()).ok();
    }
    /// Pins this folder's signing anchor in the paths table's root.
    bool pinAnchor() const {
        const QString anchor = QFPaths::path(QFPaths::Key::CodeSigningAnchor);
        QDir().mkpath(QFileInfo(anchor).absolutePath());
        QFile::remove(anchor);
        return QFile::copy(anchorPath(), anchor) &&
               QFile::setPermissions(anchor, QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ReadGroup | QFile::ReadOther);
    }

    inline static const QString kSettings = QStringLiteral("Contents/Resources/TolvaneTools.plist");

private:
    TestSigningIdentity m_identity;
    QTemporaryDir m_folder;
    QString m_path;
};
