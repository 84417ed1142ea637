// Every window of the application on a real display, for the window-fit session test: the
// application's own windows and status menu (its interface layer's hooks over the profiles of the
// data folder the environment names), with the services its program installs. Each line on standard
// input opens the window it names, as the application opens it:
//   details, preferences, general, about, connections (the preferences' panes), editor, delete,
//   serverimport, import, export (the Connections pane's sheets and file dialogs), alert, login,
//   password, string, identity, update (the prompts), trust, certificate, crash, serverauth;
//   close: closes the window shown last (a dialog as its Cancel would).
// It reports what every probe reports of its windows (ProbeReports.h), "DIRECTORY <path>" for a
// file dialog, "TRANSIENT <X window id of the owner>" for an alert that belongs to a window, and
// "CONNECT <item>|<item>..." each time the tray menu's Connect submenu opens.
#include "app/core/certificates/Certificate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/certificates/CertificateViewerDialog.h"
#include "app/interface/crash/CrashReportWindowController.h"
#include "app/interface/menu/InterfaceStartupHooks.h"
#include "app/interface/menu/TolvaneStatusMenu.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/PreferencesWindowController.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"
#include "app/interface/prompts/ConnectionPromptWindows.h"
#include "app/interface/prompts/IdentityWindowController.h"
#include "app/interface/prompts/PasswordWindowController.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "app/interface/prompts/StringRequestWindowController.h"
#include "app/interface/prompts/UpdateUserPassWindowController.h"
#include "app/interface/serverauth/ServerAuthWindowController.h"
#include "tests/app/interface/ProbeReports.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidgetItem>

#include <unistd.h>

namespace {

using probe::report;

/// A name as long as the issue's, of words a name has.
QString longName() {
    // The phrase is 35 characters long with its trailing space, so 15 repeats give 525 and the cut
    // to 500 always has enough text. 500 is 14 whole phrases (490) and 10 characters more, so the
    // name ends in "Head Offic". The session test builds the same name for its first profile and
    // looks for that ending in the shortened menu item, so change both together.
    return QStringLiteral("Head Office Frankfurt backup route ").repeated(15).left(500);
}

// Stands in for a connection that asks for credentials. Both names are the long one, so a prompt
// shows it whichever of the two it uses.
class Requester : public CredentialPromptDelegate {
public:
    QString getName() override { return longName(); }
    QString getDisplayName() override { return longName(); }
    QString getServerExternalAddress() override { return QStringLiteral("vpn.example.test"); }
};

/// Reads one command a line from standard input, inside whichever loop runs (a modal window's).
class Commands {
public:
    // The slot captures this and has no context object, but it is tied to m_input, a member, so it
    // goes when the object does.
    explicit Commands(std::function<void(const QString&)> run) : m_run(std::move(run)) {
        QObject::connect(&m_input, &QSocketNotifier::activated, [this] {
            char buffer[256];
            // One read for each activation, which cannot block because the notifier has just found
            // input. It may bring part of a line or several lines; what does not fit in the buffer
            // makes the notifier fire again.
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                // At the end of input the descriptor stays readable, so a notifier left on would
                // fire without pause. The program itself runs on, with its windows open.
                m_input.setEnabled(false);
                return;
            }
            m_pending += QString::fromUtf8(buffer, static_cast<int>(got));
            // Takes out whole lines and keeps the unfinished rest for the next read:
            // "details\nclo" queues "details" and leaves "clo" in m_pending.
            while (m_pending.contains(QLatin1Char('\n'))) {
                const QString line = m_pending.section(QLatin1Char('\n'), 0, 0).trimmed();
                m_pending = m_pending.section(QLatin1Char('\n'), 1);
                // Run from the loop, not from inside the notifier: a command may open a modal
                // window, whose loop must go on reading commands.
                QTimer::singleShot(0, [this, line] { m_run(line); });
            }
        });
    }

private:
    std::function<void(const QString&)> m_run;
    QSocketNotifier m_input{STDIN_FILENO, QSocketNotifier::Read};
    QString m_pending;
};

// Opens windows by command and remembers the order in which they appeared. run() opens them, the
// watcher in main() passes each one that appears to shown(), and close() works back through that
// record, so it also reaches windows that this class did not create, such as alerts and file
// dialogs.
class Probe {
public:
    // The hooks run before the menu is touched, because statusMenu() and its submenu are used
    // below without a null check.
    Probe() {
        m_hooks.createDetailsWindow();
        m_hooks.createConnectionManager();
        m_hooks.setUpMenu();
        m_hooks.managerStarted();
        QMenu* connect = m_hooks.statusMenu()->connectionsMenuSub();
        // Connected after the hooks have run: slots on a signal run in the order they were
        // connected, so whatever the hooks attached to aboutToShow has finished before the items
        // are read. They are read at each opening, not once here.
        QObject::connect(connect, &QMenu::aboutToShow, [connect] {
            QStringList items;
            for (const QAction* item : connect->actions()) {
                items.append(item->text());
            }
            report(QStringLiteral("CONNECT ") + items.join(QLatin1Char('|')));
        });
    }

    // Names must match exactly, and an empty line counts as an unknown command. A command that
    // opens a modal window may not return until that window is closed; further commands, close
    // among them, then run from inside that window's loop.
    void run(const QString& command) {
        if (command == QLatin1String("close")) {
            close();
        } else if (command == QLatin1String("details")) {
            m_hooks.statusMenu()->showDetails();
        } else if (command == QLatin1String("preferences")) {
            // Goes through the menu's own action, found by its visible text, so the window opens
            // by the path a user's click takes. If the item is renamed, nothing opens and nothing
            // is reported here.
            for (QAction* item : m_hooks.statusMenu()->statusItemMenu()->actions()) {
                if (item->text() == QStringLiteral("Preferences...")) {
                    item->trigger();
                }
            }
        } else if (command == QLatin1String("general")) {
            m_hooks.preferencesWindow()->showGeneral();
        } else if (command == QLatin1String("about")) {
            m_hooks.preferencesWindow()->showAbout();
        } else if (command == QLatin1String("connections")) {
            m_hooks.preferencesWindow()->showConnections();
        } else if (command == QLatin1String("editor")) {
            connectionsPane()->newOstrelleConnection();
        } else if (command == QLatin1String("delete")) {
            // The pane's remove action is given a selected row to work on, whatever was selected
            // before.
            selectFirstConnection();
            connectionsPane()->removeConnection();
        } else if (command == QLatin1String("serverimport")) {
            connectionsPane()->importConnectionFromServer();
        } else if (command == QLatin1String("import")) {
            connectionsPane()->importConnection();
        } else if (command == QLatin1String("export")) {
            // Chosen by name rather than by row, because the session test accepts the dialog with
            // Return and then expects Office.tolv.
            selectConnection(QStringLiteral("Office"));
            connectionsPane()->exportConnection();
        } else if (command == QLatin1String("alert")) {
            (void)QFUtilities::displayAlertWithTitle(
                QStringLiteral("Login Failed"),
                QStringLiteral("The server refused the user name or password of %1.")
                    .arg(longName()));
        } else if (command == QLatin1String("login")) {
            ConnectionPrompts::showUsernamePassword(m_requester.get(), m_requester,
                                                    QStringLiteral("auth_token_login"), QString(),
                                                    QString());
        } else if (command == QLatin1String("password")) {
            showPrompt(PasswordWindowController::createWindow(), [&](auto& window) {
                window.setDelegate(m_requester, QStringLiteral("auth_token_login"));
            });
        } else if (command == QLatin1String("string")) {
            showPrompt(StringRequestWindowController::createWindow(), [&](auto& window) {
                // 33 characters repeated 60 times make a message of 1980, to try the window's
                // height as the long name tries its width.
                window.setDelegate(
                    m_requester, QStringLiteral("challenge"),
                    QStringLiteral("Enter the code your token shows. ").repeated(60));
            });
        } else if (command == QLatin1String("identity")) {
            showPrompt(IdentityWindowController::createWindow(), [&](auto& window) {
                // One long and one short entry, with different data so that the two stay distinct.
                window.setDelegate(m_requester, {{longName(), QByteArray("1")},
                                                 {QStringLiteral("Office"), QByteArray("2")}});
            });
        } else if (command == QLatin1String("update")) {
            showPrompt(UpdateUserPassWindowController::createWindow(),
                       [&](auto& window) { window.setDelegate(m_requester); });
        } else if (command == QLatin1String("trust")) {
            CertificateTrustPromptRequest request;
            request.title = longName();
            request.hostName = QStringLiteral("vpn-gateway-2.frankfurt-datacentre.example.test");
            request.message =
                QStringLiteral("Ravelock Pathmoor can't verify the identity of the server \"%1\".")
                    .arg(request.hostName);
            request.informativeText = QStringLiteral("The certificate for this server is "
                                                     "invalid. You might be connecting to a "
                                                     "server that is pretending to be \"%1\".")
                                          .arg(request.hostName);
            // The server's own certificate comes first, then the one that issued it.
            request.chain = {m_pki.leaf.certificate, m_pki.intermediate.certificate};
            // Stored before it is shown, so the dialog outlives this command; show() returns at
            // once, where exec() would wait here.
            keep(std::make_unique<CertificateTrustDialog>(request))->show();
        } else if (command == QLatin1String("certificate")) {
            keep(std::make_unique<CertificateViewerDialog>(QList<std::shared_ptr<Certificate>>{
                     Certificate::withSecCertificate(m_pki.leaf.certificate),
                     Certificate::withSecCertificate(m_pki.intermediate.certificate)}))
                ->show();
        } else if (command == QLatin1String("crash")) {
            CrashReportWindowPresenter crash;
            (void)crash.showReport(
                QStringLiteral("Thread 0 Crashed:\n0   ravelock-pathmoor  0x00005555 main + 42\n")
                    .repeated(200));
        } else if (command == QLatin1String("serverauth")) {
            auto window = ServerAuthWindowController::createWindow();
            window->setServer(QStringLiteral("vpn-gateway-2.frankfurt-datacentre.example.test"),
                              443, m_serverAuthWait);
            window->showWindow();
            m_windows.push_back(std::move(window));
        } else {
            report(QStringLiteral("FAILED unknown command ") + command);
        }
    }

    /// The newest window on screen, as `close` takes them.
    void shown(QWidget& window) {
        QStringList more;
        // Tells where a file dialog starts, which the session test compares with the home folder.
        if (const auto* dialog = qobject_cast<QFileDialog*>(&window)) {
            more.append(QStringLiteral("DIRECTORY ") + dialog->directory().absolutePath());
        }
        // The handle is tested first because a widget without a native window has none. An alert
        // without an owner adds no line, so the last TRANSIENT line a reader finds may belong to
        // an earlier alert.
        if (qobject_cast<QMessageBox*>(&window) != nullptr && window.windowHandle() != nullptr &&
            window.windowHandle()->transientParent() != nullptr) {
            more.append(QStringLiteral("TRANSIENT %1")
                            .arg(window.windowHandle()->transientParent()->winId()));
        }
        probe::reportShown(window, more);
        // A window shown again is entered again. That does no harm: close() skips older entries
        // whose window is hidden or gone.
        m_shownOrder.append(&window);
    }

private:
    PreferencesConnectionsView* connectionsPane() const {
        // The pane is looked up by its item name and comes back as a general type; the cast gives
        // null if another kind of pane stands there, and the callers do not check for that.
        return dynamic_cast<PreferencesConnectionsView*>(m_hooks.preferencesWindow()->pane(
            QString::fromLatin1(PreferencesWindowController::kConnectionsItem)));
    }
    void selectFirstConnection() const {
        QTreeWidget* list = connectionsPane()->accountList();
        list->clearSelection();
        // The list must have at least one row, since topLevelItem(0) is null for an empty one. The
        // session test writes two profiles before it starts the probe.
        list->topLevelItem(0)->setSelected(true);
    }
    void selectConnection(const QString& name) const {
        QTreeWidget* list = connectionsPane()->accountList();
        list->clearSelection();
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = list->topLevelItem(row);
            // Every column is compared, so this does not depend on which one shows the name. The
            // whole text must match, only top-level rows are searched, and without a match the
            // selection stays empty.
            for (int column = 0; column < list->columnCount(); ++column) {
                if (item->text(column) == name) {
                    item->setSelected(true);
                }
            }
        }
    }
    template <typename Window, typename Setup>
    void showPrompt(std::unique_ptr<Window> window, Setup setup) {
        // The window gets its content before it is shown, so its first size and position already
        // account for the long texts. The setup runs right here, which is why the callers' lambdas
        // may capture by reference.
        setup(*window);
        window->showWindow();
        m_windows.push_back(std::move(window));
    }
    template <typename Window> Window* keep(std::unique_ptr<Window> window) {
        // Taken before the move, which empties the unique_ptr. It stays valid because m_windows
        // only grows.
        Window* kept = window.get();
        m_windows.push_back(std::move(window));
        return kept;
    }
    void close() {
        while (!m_shownOrder.isEmpty()) {
            // Entries are dropped as they are tried, until one is still visible. With details,
            // preferences and an alert the user has already dismissed, the alert's entry is
            // skipped and preferences closes. With nothing visible, the command does nothing.
            const QPointer<QWidget> window = m_shownOrder.takeLast();
            if (window && window->isVisible()) {
                if (auto* dialog = qobject_cast<QDialog*>(window.data())) {
                    // reject() also ends the loop of a dialog run modally, with the result
                    // Rejected, so the code that opened it goes on as after a cancel.
                    dialog->reject();
                } else {
                    window->close();
                }
                return;
            }
        }
    }

    // Members are destroyed from the last to the first, so the windows go before the requester,
    // the wait condition, the certificates and the hooks they may still use.
    InterfaceStartupHooks m_hooks;
    TestPKI m_pki;
    const std::shared_ptr<Requester> m_requester = std::make_shared<Requester>();
    const std::shared_ptr<ServerAuthWaitCondition> m_serverAuthWait =
        std::make_shared<ServerAuthWaitCondition>();
    // Owns its windows until the probe ends, closed or not, so a window kept here must not delete
    // itself on closing.
    std::vector<std::unique_ptr<QWidget>> m_windows;
    // Owns nothing: a pointer turns null when its window is deleted elsewhere.
    QList<QPointer<QWidget>> m_shownOrder;
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Otherwise closing the only open window would end the program before the next command.
    QApplication::setQuitOnLastWindowClosed(false);
    QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
    // The services the application's program installs before its first window.
    QFAlerts::setPresenter(std::make_unique<QFMessageBoxPresenter>());
    CertificateTrustPrompts::setPresenter(std::make_unique<CertificateTrustDialogPresenter>());
    ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
    // Declared before the watcher and the command reader, which hold references to it and so must
    // be destroyed first.
    Probe windows;
    // Sheets have no title of their own.
    const probe::ShownWindows shown([&windows](QWidget& window) { windows.shown(window); }, true);
    const Commands commands([&windows](const QString& command) { windows.run(command); });
    // Sent once the window watcher and the command reader are in place. A command written earlier
    // would wait in the input until the loop below runs.
    report(QStringLiteral("READY"));
    return QApplication::exec();
}
