// QFUtilities: the administrator's authorization of this process, and reading a file the user
// cannot read.
#include "app/core/support/QFUtilities.h"

#include "framework/core/QFLog.h"

#include <QProcess>
#include <QStringDecoder>

#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("app");

std::mutex gPrivilegedLock; // guards gAuthref and gRunner
std::optional<QFAuthorizationExternalForm> gAuthref;
QString gRunner = QStringLiteral("/usr/bin/pkexec");

} // namespace

std::optional<QFAuthorizationExternalForm> QFUtilities::createAuthref() {
    QFResult<QFAuthorizationExternalForm> form = QFAuthorizationExternalForm::madeByThisProcess();
    if (!form) {
        QFLog::warning(kSubsystem, form.error().message);
        return std::nullopt;
    }
    return std::move(form).value();
}

bool QFUtilities::destroyAuthref(std::optional<QFAuthorizationExternalForm>& authref) {
    if (!authref) {
        return false;
    }
    authref.reset();
    return true;
}

void QFUtilities::setPrivilegedRunner(const QString& program) {
    const std::scoped_lock lock(gPrivilegedLock);
    gRunner = program.isEmpty() ? QStringLiteral("/usr/bin/pkexec") : program;
}

std::optional<QString> QFUtilities::readFileUsingRoot(const QString& path) {
    QString runner;
    {
        // One authorization for the whole run, made on the first privileged read.
        const std::scoped_lock lock(gPrivilegedLock);
        if (!gAuthref) {
            gAuthref = createAuthref();
        }
        if (!gAuthref) {
            QFLog::error(kSubsystem, QStringLiteral("Failed to get auth ref"));
            return std::nullopt;
        }
        runner = gRunner;
    }
    // polkit asks for an administrator's name and password; a refusal is pkexec's 126 or 127.
    QProcess tool;
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    tool.start(runner, {QStringLiteral("/bin/cat"), QStringLiteral("-u"), path});
    if (!tool.waitForStarted() || !tool.waitForFinished(-1) ||
        tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("reading %1 as administrator failed or was refused").arg(path));
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(tool.readAllStandardOutput());
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}
