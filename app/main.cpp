/** @brief The application program: the command line, then the menu-bar application. */
#include "app/core/ApplicationEnvironment.h"
#include "app/core/StartUpQuitWatch.h"
#include "app/core/TolvaneAppDelegate.h"
#include "app/core/TolvaneAppEntry.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/ConnectionStartupHooks.h"
#include "app/core/desktop/ApplicationAccessibilityBus.h"
#include "app/core/desktop/ApplicationSessionBus.h"
#include "app/core/import/ConnectionFileHandoff.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFMainQueue.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/crash/CrashReportWindowController.h"
#include "app/interface/menu/InterfaceStartupHooks.h"
#include "app/interface/prompts/ConnectionPromptWindows.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "app/interface/windows/PromptFocus.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/platform/process/QFProcessHardening.h"
#include "framework/platform/process/QFStartGroup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    // First of all, while this is the only thread: the group of a set-group-ID start is kept for
    // connecting to the helper alone, and no library finds a variable that loads code of the
    // user's choosing.
    QFStartGroup::holdBack();
    ApplicationEnvironment::keepOnlyAllowed();
    // From here on no process of the user can take over this one or its channels, and nothing but
    // what the loader maps from files runs in it: before any plug-in loads.
    const QFStatus hardened = QFProcessHardening::makeNonDumpable();
    const QFStatus memory = QFProcessHardening::refuseExecutableMemoryGain();
    openlog("ravelock-pathmoor", LOG_PID, LOG_USER);
    if (hardened.failed()) {
        syslog(LOG_ERR, "%s", qPrintable(hardened.error().message));
    }
    // A kernel before 6.7 has no such setting for one process: the application goes without.
    if (memory.failed() && !QFProcessHardening::isUnknownToThisKernel(memory.error())) {
        syslog(LOG_ERR, "%s", qPrintable(memory.error().message));
    }
    const std::optional<TolvaneAppEntry::Options> parsed =
        TolvaneAppEntry::optionsOrUsage(argumentsOf(argc, argv));
    if (!parsed) {
        return 2;
    }
    const TolvaneAppEntry::Options& options = *parsed;
    // Qt takes options of its own from the command line it is given, and some of them load
    // plug-ins, themes, styles and style sheets from where they name: it is given the program's
    // name alone, never the user's arguments.
    char programName[] = "ravelock-pathmoor";
    char* qtArguments[] = {programName, nullptr};
    int qtArgumentCount = 1;
    if (options.installHelperTool || options.automaticInstallHelperTool) {
        // No window on these paths: the program runs as root for the helper's installation.
        QCoreApplication application(qtArgumentCount, qtArguments);
        ConnectionStartupHooks hooks;
        if (const std::optional<int> status = TolvaneAppEntry::runInstallPaths(options, hooks)) {
            return *status;
        }
    }

    // Termination and interrupt signals quit the way the menu does: blocked in every thread and
    // read from a signal descriptor on the main loop.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    const QFFileDescriptor signals(::signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK));

    // Before anything asks for the session bus, Qt included (libdbus finds none in a
    // set-group-ID process); its thread starts with the quit signals blocked. Then the bus of
    // Qt's accessibility bridge, before the bridge can open one at an address the user chose.
    ApplicationSessionBus::connect();
    ApplicationAccessibilityBus::claim();

    QApplication application(qtArgumentCount, qtArguments);
    QApplication::setQuitOnLastWindowClosed(false);
    QFAlerts::setPresenter(std::make_unique<QFMessageBoxPresenter>());
    CertificateTrustPrompts::setPresenter(std::make_unique<CertificateTrustDialogPresenter>());
    ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
    ApplicationCrashReporting::setPresenter(std::make_unique<CrashReportWindowPresenter>());
    // From the start, before the crash report window: whether the user is typing in another
    // program when a window opens is learnt only from keys seen since.
    PromptFocus::watchUserInput();
    auto hooks = std::make_unique<InterfaceStartupHooks>();
    ConnectionFileOpener& opener = hooks->fileOpener();

    // One instance runs: a second launch hands its files to the first and ends.
    QStringList files;
    for (const QString& file : options.files) {
        files.append(QFileInfo(file).absoluteFilePath());
    }
    ConnectionFileHandoff handoff(QDBusConnection::sessionBus(),
                                  [&opener](const QString& path) { (void)opener.openFile(path); });
    if (!handoff.registerInstance() && QDBusConnection::sessionBus().isConnected() &&
        ConnectionFileHandoff::handOff(QDBusConnection::sessionBus(), files)) {
        return 0;
    }
    for (const QString& file : std::as_const(files)) {
        (void)opener.openFile(file); // kept until start-up has made the connection manager
    }

    const auto delegate = TolvaneAppDelegate::create(std::move(hooks));

    QSocketNotifier signalNotifier(signals.get(), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo received{};
        while (::read(signals.get(), &received, sizeof(received)) == sizeof(received)) {
        }
        delegate->terminate();
    });
    QTimer::singleShot(0, delegate.get(), [&] {
        // Start-up may hold the main loop for minutes while the helper does not answer.
        const StartUpQuitWatch quitWatch(signals.get(), [&] { delegate->interruptStartUp(); });
        delegate->applicationDidFinishLaunching();
    });
    const int status = QApplication::exec();
    // Threads the quit left running may still hop to this thread while what is above goes.
    QFMainQueue::setMainLoopEnded(true);
    return status;
}
