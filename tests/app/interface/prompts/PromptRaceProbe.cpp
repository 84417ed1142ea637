// Windows of the application on a real display, for the prompt race session tests. In the first
// scenarios Office's user-name prompt opens first; while the user types into it, a second window
// opens, at the moment the scenario (the first argument) names:
//   second-prompt  Lab's user-name prompt, once Office's user name reads "alic";
//   trust-early    Lab's trust panel for a self-signed server, once the user name reads "ali";
//   trust-late     the same panel, once Office's password reads "office-sec";
//   helper-lost    the "Helper Connection Lost" alert, once the user name reads "ali".
// In the others the user types into another program while the application, with no window of its
// own on screen, opens one (the second argument: how many milliseconds after the line "GO" comes
// on standard input):
//   elsewhere-prompt  Lab's user-name prompt;
//   elsewhere-trust   Lab's trust panel;
//   elsewhere-alert   an alert of the application ("Lab Is Unreachable").
// The scenario "notes" is that other program: a window titled "Notes" (or the second argument)
// that takes text.
// It reports on standard output what every probe reports of its windows (ProbeReports.h);
// "KEYS <title>" once a window that has to have the keyboard a moment takes keys; "TEXT <title>
// <field> <text>" when a field's text changes; "ANSWER <connection> <answer>" for each answer a
// prompt gives; "TRUST Lab continued" or "TRUST Lab cancelled" when the panel is answered; "QUIT"
// when the helper-lost alert is, "ALERT answered" when the other one is; "READY" once a scenario of
// typing elsewhere waits for "GO"; and "NOTES <n>" with the number of characters in Notes.
#include "app/core/certificates/Certificate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/prompts/ConnectionPromptWindows.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "app/interface/windows/PromptFocus.h"
#include "tests/app/interface/ProbeReports.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWindow>

#include <thread>

namespace {

using probe::report;
using probe::windowTitled;

/// A connection as the prompts see it: it reports every answer.
class ReportingConnection : public CredentialPromptDelegate {
public:
    explicit ReportingConnection(QString name) : m_name(std::move(name)) {}
    bool offers(Operation operation) const override {
        return operation == Operation::sendUsernamePasswordReference ||
               operation == Operation::disconnect;
    }
    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override {
        report(QStringLiteral("ANSWER %1 sendUsername '%2' '%3' %4")
                   .arg(m_name, username, password, reference));
    }
    void disconnect() override { report(QStringLiteral("ANSWER %1 disconnect").arg(m_name)); }
    QString getDisplayName() override { return m_name; }

private:
    const QString m_name;
};

/// Reports when `window` takes keys: a window whose keys decide takes them once it has had the
/// keyboard that long.
class KeysReporter : public QObject {
public:
    explicit KeysReporter(QWidget& window) : QObject(&window), m_window(window) {
        m_armed.setSingleShot(true);
        QObject::connect(&m_armed, &QTimer::timeout, this,
                         [this] { report(QStringLiteral("KEYS ") + m_window.windowTitle()); });
        window.installEventFilter(this);
        if (window.isActiveWindow()) {
            m_armed.start(kArmed);
        }
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) {
            m_armed.start(kArmed);
        } else if (event->type() == QEvent::WindowDeactivate) {
            m_armed.stop();
        }
        return false;
    }

private:
    static constexpr int kArmed = static_cast<int>(PromptFocus::kArmMilliseconds) + 50;
    QWidget& m_window;
    QTimer m_armed;
};

/// Reports every change of the fields of `window` from now on.
void reportFields(QWidget& window) {
    static QSet<QWidget*> reported;
    if (reported.contains(&window)) {
        return;
    }
    reported.insert(&window);
    for (QLineEdit* field : window.findChildren<QLineEdit*>()) {
        QObject::connect(
            field, &QLineEdit::textChanged, field,
            [field, title = window.windowTitle()](const QString& text) {
                report(QStringLiteral("TEXT %1 %2 %3").arg(title, field->objectName(), text));
            });
    }
}

/// Each window once it is on screen: what every probe reports, when it takes keys, and what its
/// fields hold.
void reportWindow(QWidget& window) {
    probe::reportShown(window);
    new KeysReporter(window);
    reportFields(window);
}

/// Lab asks about a self-signed server, from a thread of its own as a connection does.
void askAboutLabsServer() {
    TestCertificateSpec spec;
    spec.subject = {{QStringLiteral("CN"), QStringLiteral("lab.test")}};
    spec.dnsNames = {QStringLiteral("lab.test")};
    const TestIssued issued = TestPKI::issue(spec, nullptr);
    std::thread([issued] {
        static const int labKey = 2;
        const CertificateTrustPrompts::Asker asker(&labKey, QStringLiteral("Lab"));
        const auto certificate = Certificate::withSecCertificate(issued.certificate);
        const bool continued = certificate && certificate->isTrustedBySystemForHostName(
                                                  QStringLiteral("lab.test"), true,
                                                  QStringLiteral("Ravelock Pathmoor")) ==
                                                  CertificateTrustState::trusted;
        report(continued ? QStringLiteral("TRUST Lab continued")
                         : QStringLiteral("TRUST Lab cancelled"));
    }).detach();
}

void loseTheHelper() {
    std::thread([] {
        // As the application's delegate does when the helper's channel ends.
        QFUtilities::displayAlertWithTitle(
            QStringLiteral("Ravelock Pathmoor Helper Connection Lost"),
            QStringLiteral("Ravelock Pathmoor's connection to its helper tool was severed and so "
                           "it must now quit. Please reopen Ravelock Pathmoor to try again."),
            QStringLiteral("Quit"));
        report(QStringLiteral("QUIT"));
    }).detach();
}

/// The other program the user types into: a window titled `title` that reports how much it holds.
int runNotes(const QString& title) {
    QPlainTextEdit notes;
    notes.setWindowTitle(title);
    notes.resize(320, 240);
    notes.move(40, 80);
    QObject::connect(&notes, &QPlainTextEdit::textChanged, [&notes] {
        report(QStringLiteral("NOTES %1").arg(notes.toPlainText().size()));
    });
    notes.show();
    const probe::ShownWindows shown(reportWindow);
    return QApplication::exec();
}

/// Office's prompt is on screen and the user types into it; the scenario opens another window.
int raceInOffice(const QString& scenario, const std::shared_ptr<ReportingConnection>& lab) {
    const auto office = std::make_shared<ReportingConnection>(QStringLiteral("Office"));
    static const int officeKey = 1;
    static const int labKey = 2;
    ConnectionPrompts::showUsernamePassword(&officeKey, office, QStringLiteral("auth_token_login"),
                                            {}, {});
    QWidget* officeWindow = windowTitled(QStringLiteral("Office"));
    if (officeWindow == nullptr) {
        report(QStringLiteral("FAILED no prompt for Office"));
        return 1;
    }
    auto* username = officeWindow->findChild<QLineEdit*>(QStringLiteral("usernameField"));
    auto* password = officeWindow->findChild<QLineEdit*>(QStringLiteral("passwordField"));
    bool opened = false;
    const auto openWhen = [&](QLineEdit* field, const QString& typed,
                              const std::function<void()>& open) {
        QObject::connect(field, &QLineEdit::textChanged,
                         [&opened, typed, open](const QString& text) {
                             if (!opened && text == typed) {
                                 opened = true;
                                 open();
                             }
                         });
    };
    if (scenario == QLatin1String("second-prompt")) {
        openWhen(username, QStringLiteral("alic"), [lab] {
            ConnectionPrompts::showUsernamePassword(&labKey, lab,
                                                    QStringLiteral("auth_token_login"), {}, {});
        });
    } else if (scenario == QLatin1String("trust-early")) {
        openWhen(username, QStringLiteral("ali"), askAboutLabsServer);
    } else if (scenario == QLatin1String("trust-late")) {
        openWhen(password, QStringLiteral("office-sec"), askAboutLabsServer);
    } else if (scenario == QLatin1String("helper-lost")) {
        openWhen(username, QStringLiteral("ali"), loseTheHelper);
    } else {
        report(QStringLiteral("FAILED unknown scenario ") + scenario);
        return 1;
    }
    const probe::ShownWindows shown(reportWindow);
    return QApplication::exec();
}

/// The user types into another program; Lab's window opens `delay` ms after "GO".
int openWhileTypingElsewhere(const QString& scenario, int delay,
                             const std::shared_ptr<ReportingConnection>& lab) {
    static const int labKey = 2;
    std::function<void()> open;
    if (scenario == QLatin1String("elsewhere-prompt")) {
        open = [lab] {
            ConnectionPrompts::showUsernamePassword(&labKey, lab,
                                                    QStringLiteral("auth_token_login"), {}, {});
            if (QWidget* prompt = windowTitled(QStringLiteral("Lab")); prompt != nullptr) {
                reportFields(*prompt);
            }
        };
    } else if (scenario == QLatin1String("elsewhere-trust")) {
        open = askAboutLabsServer;
    } else if (scenario == QLatin1String("elsewhere-alert")) {
        open = [] {
            std::thread([] {
                QFUtilities::displayAlertWithTitle(
                    QStringLiteral("Lab Is Unreachable"),
                    QStringLiteral("The server of Lab did not answer."), QStringLiteral("OK"));
                report(QStringLiteral("ALERT answered"));
            }).detach();
        };
    } else {
        report(QStringLiteral("FAILED unknown scenario ") + scenario);
        return 1;
    }
    const probe::OnGo go([delay, open] { QTimer::singleShot(delay, qApp, open); });
    const probe::ShownWindows shown(reportWindow);
    report(QStringLiteral("READY"));
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // As the application does at start.
    PromptFocus::watchUserInput();
    const QString scenario = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (scenario == QLatin1String("notes")) {
        return runNotes(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("Notes"));
    }
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ravelock Pathmoor"));
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    QFAlerts::setPresenter(std::make_unique<QFMessageBoxPresenter>());
    CertificateTrustPrompts::setPresenter(std::make_unique<CertificateTrustDialogPresenter>());
    ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
    const auto lab = std::make_shared<ReportingConnection>(QStringLiteral("Lab"));
    if (scenario.startsWith(QLatin1String("elsewhere-"))) {
        return openWhileTypingElsewhere(scenario, argc > 2 ? std::atoi(argv[2]) : 0, lab);
    }
    return raceInOffice(scenario, lab);
}
