// An alert over the window it belongs to, on a real display, for the alert session test. The
// scenario (the one argument) names the window:
//   crash    the crash report window, whose send goes to a page that refuses it: once the user
//            presses Send, the "Crash Report Not Sent" alert opens;
//   details  the details window, in front; the line "GO" on standard input opens the "Login
//            Failed" alert, as a refused login does;
//   save     the details window, in front, showing the log of the data folder's connection 1:
//            its Save button opens the save dialog.
// It reports on standard output what every probe reports of its windows (ProbeReports.h), and
// "ALERT <response>" once the alert is answered, "CRASH <outcome>" once the crash window has
// closed, "SAVE ENDED" once the save dialog is answered.
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/crash/CrashReportSender.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/crash/CrashReportWindowController.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/interface/ProbeReports.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

namespace {

using probe::report;

const char* outcomeName(CrashReportOutcome outcome) {
    switch (outcome) {
    case CrashReportOutcome::Sent:
        return "Sent";
    case CrashReportOutcome::Cancelled:
        return "Cancelled";
    case CrashReportOutcome::SendFailed:
        return "SendFailed";
    }
    return "?";
}

/// The report goes to a port where nothing listens: the post fails at once.
int crashReportThatFails() {
    QFPreferences::userPreferences()->setObject(
        QStringLiteral("http://127.0.0.1:9/crashreport/"),
        QString::fromLatin1(CrashReportSender::kAddressKey));
    QTimer::singleShot(0, [] {
        CrashReportWindowPresenter presenter;
        const CrashReportOutcome outcome = presenter.showReport(QStringLiteral("a crash report"));
        report(QStringLiteral("CRASH ") + QString::fromLatin1(outcomeName(outcome)));
    });
    return QApplication::exec();
}

/// The details window in front; "GO" opens the alert a refused login opens.
int loginFailedOverDetails() {
    const auto manager = VPNConnectionManager::manager();
    DetailsWindowController details;
    details.setConnectionManager(manager);
    QMenu menu;
    details.showWindowWithMenu(&menu);
    const probe::OnGo go([] {
        QTimer::singleShot(0, [] {
            const int response = QFUtilities::displayAlertWithTitle(
                QStringLiteral("Login Failed"),
                QStringLiteral("The server refused the user name or password of Office."));
            report(QStringLiteral("ALERT %1").arg(response));
        });
    });
    return QApplication::exec();
}

/// The details window in front, on connection 1's log: its Save button saves the log.
int saveOverDetails() {
    const auto manager = VPNConnectionManager::manager();
    DetailsWindowController details;
    details.setConnectionManager(manager);
    QMenu menu;
    menu.addAction(QStringLiteral("Office"))->setData(QStringLiteral("1"));
    details.showWindowWithMenu(&menu);
    details.showLog();
    auto* save = details.findChild<QPushButton*>(QStringLiteral("saveLogButton"));
    // Connected after the window's own handler, so it runs once the dialog has been answered.
    QObject::connect(save, &QPushButton::clicked, [] { report(QStringLiteral("SAVE ENDED")); });
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ravelock Pathmoor"));
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    QFAlerts::setPresenter(std::make_unique<QFMessageBoxPresenter>());
    const probe::ShownWindows shown([](QWidget& window) { probe::reportShown(window); });
    const QString scenario = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (scenario == QLatin1String("crash")) {
        return crashReportThatFails();
    }
    if (scenario == QLatin1String("details")) {
        return loginFailedOverDetails();
    }
    if (scenario == QLatin1String("save")) {
        return saveOverDetails();
    }
    report(QStringLiteral("FAILED unknown scenario ") + scenario);
    return 1;
}
