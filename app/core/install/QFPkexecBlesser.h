/** @brief Blesses the helper by running the application folder's installer through pkexec. */
#pragma once

#include "app/core/install/QFBlessTolvaneHelper.h"

#include <chrono>

/// pkexec asks polkit for the right to run the installer as root (the bless action names the
/// installed application's installer, so the right the blessing obtained first covers it; any
/// other installer falls under pkexec's own action) and runs it with the application folder.
/// Under a root prefix (tests) the prefix is passed on: pkexec clears the environment, and the
/// installer takes a prefix only from a caller who is root already.
///
/// Thread contract: one bless at a time per object; it blocks until the installer has ended.
class QFPkexecBlesser : public QFBlessTolvaneHelper::Blesser {
public:
    static constexpr const char* kInstallerName = "pathmoor-install-helper";
    /// The administrator may take long to answer, but a hung pkexec must not hold start-up forever.
    static constexpr std::chrono::minutes kBlessLimit{10};

    struct Options {
        QString pkexecPath = QStringLiteral("/usr/bin/pkexec");
        QString systemctlPath; ///< empty: the installer's default
    };

    QFPkexecBlesser() = default;
    explicit QFPkexecBlesser(Options options) : m_options(std::move(options)) {}

    /// Errors: the prompt was dismissed (pkexec's 126), the right was not granted or pkexec
    /// failed (127), or the installer failed (its message).
    QFStatus bless(const QString& label, const QString& appBundlePath) override;

    /// The installer program inside an application bundle.
    static QString installerPath(const QString& appBundlePath);

private:
    const Options m_options{};
};
