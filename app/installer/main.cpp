/** @brief pathmoor-install-helper: installs the helper from an application folder, as root. */
#include "app/core/install/QFPrivilegedHelperInstaller.h"
#include "framework/core/QFLog.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: pathmoor-install-helper [--root DIR] [--systemctl PATH] APPLICATION-FOLDER\n"
    "  run as root (the application runs it through pkexec); --root and --systemctl are taken\n"
    "  only from a caller who is root already\n";

/// The user who asked for the install: pkexec names its caller, otherwise the real user.
uid_t callingUser() {
    // A missing or non-numeric variable leaves `ok` false and the real user decides. With
    // PKEXEC_UID=1000 the answer is 1000; in a plain root shell it is 0.
    bool ok = false;
    const uint pkexecUid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
    return ok ? uid_t(pkexecUid) : ::getuid();
}

} // namespace

int main(int argc, char** argv) {
    // `openlog` may keep the pointer to the name, so it must outlive the logging; a string literal
    // does.
    openlog("pathmoor-install-helper", LOG_PID, LOG_USER);
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    QString root;
    QFPrivilegedHelperInstaller::Options options;
    // More than two arguments must be left, so an option and its value can be taken and the folder
    // still remains. "--root DIR" alone has two, skips the loop and fails the count below.
    while (arguments.size() > 2 && arguments.first().startsWith(QStringLiteral("--"))) {
        const QString name = arguments.takeFirst();
        const QString value = arguments.takeFirst();
        if (name == QStringLiteral("--root")) {
            root = value;
        } else if (name == QStringLiteral("--systemctl")) {
            options.systemctlPath = value;
        } else {
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    if (arguments.size() != 1) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (::geteuid() != 0) {
        std::fputs("pathmoor-install-helper: must run as root\n", stderr);
        return kExitFailed;
    }
    // A user must never steer where root writes or what root runs: these two only serve a
    // caller who could do the same without us (tests under a temporary root).
    const bool customised =
        !root.isEmpty() || options.systemctlPath != QStringLiteral("/usr/bin/systemctl");
    // The effective user is already known to be root here, so the test has to look at who asked.
    if (customised && callingUser() != 0) {
        std::fputs("pathmoor-install-helper: --root and --systemctl need a root caller\n", stderr);
        return kExitUsage;
    }
    if (!root.isEmpty()) {
        // Set before the first installer call, so that code reading the variable from there on
        // sees the chosen root.
        qputenv(QFPaths::kRootVariable, root.toLocal8Bit());
    }
    const QString bundle = arguments.first();
    const auto info = QFPrivilegedHelperInstaller::signedInfo(
        QFPrivilegedHelperInstaller::helperPathInBundle(bundle, options.label));
    if (!info) {
        QFLog::error(QStringLiteral("helper-bless"), info.error().message);
        std::fprintf(stderr, "pathmoor-install-helper: %s\n", qPrintable(info.error().message));
        return kExitFailed;
    }
    // The options are complete only now; they must be filled before the installer is built from
    // them. A helper whose information cannot be read has already ended the run, with nothing
    // installed.
    options.helperInfoPlist = info.value();
    const QFStatus status = QFPrivilegedHelperInstaller(options).install(bundle);
    if (status.failed()) {
        QFLog::error(QStringLiteral("helper-bless"), status.error().message);
        std::fprintf(stderr, "pathmoor-install-helper: %s\n", qPrintable(status.error().message));
        return kExitFailed;
    }
    QFLog::notice(QStringLiteral("helper-bless"),
                  QStringLiteral("Installed the helper from ") + bundle);
    return 0;
}
