/** @brief The General pane. */
#include "app/interface/preferences/PreferencesGeneralView.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/desktop/QFLoginItemController.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <thread>

namespace {

// Shows the user settings in a column of widgets and writes the user's changes back to them. The
// constructor builds and connects the controls. Each later `update` reloads the idle, backup and
// proxy controls and starts a background query for the login check box. The change handlers store
// a setting first and then, for the idle, backup and icon switches, notify the application's
// delegate if there is one. Refreshes must not look like user input, so the connections use
// signals that programmatic changes do not emit, or the refresh blocks signals.
const QString kSubsystem = QStringLiteral("preferences");
const QString kDarkIcons = QStringLiteral("Ostrelle Dark");
const QString kDefaultIcons = QStringLiteral("Default");

std::shared_ptr<QFPreferences> settings() {
    return QFPreferences::userPreferences();
}

/// The application's delegate, when the application runs one (tests may not).
std::shared_ptr<TolvaneAppDelegate> application() {
    return TolvaneAppDelegate::shared();
}

} // namespace

std::unique_ptr<PreferencesGeneralView> PreferencesGeneralView::createView() {
    return std::make_unique<PreferencesGeneralView>();
}

// Joins the bundle's path and its executable name. A bundle at "/Apps/Foo.app" whose
// CFBundleExecutable is "Foo" gives "/Apps/Foo.app/Contents/MacOS/Foo". The login query and the
// login switch both use this path, so they ask about and change the same program.
QString PreferencesGeneralView::applicationProgramPath() {
    return QFApplicationBundle::path() + QStringLiteral("/Contents/MacOS/") +
           QFApplicationBundle::infoString(QStringLiteral("CFBundleExecutable"));
}

// Fills only the login label and the dark icon box, through `updateView` at the end. The other
// controls get their stored values when `update` runs.
PreferencesGeneralView::PreferencesGeneralView() {
    m_view = new QWidget; // handed to the preferences window, which becomes its parent
    m_view->setObjectName(QStringLiteral("GeneralPrefs"));
    auto* layout = new QVBoxLayout(m_view);

    m_loginItemCheckbox = new QCheckBox(QStringLiteral("Start Tolvane at login"), m_view);
    m_loginItemCheckbox->setObjectName(QStringLiteral("loginItemCheckbox"));
    layout->addWidget(m_loginItemCheckbox);

    auto* idleRow = new QHBoxLayout;
    m_idleTimeCheckbox = new QCheckBox(QStringLiteral("Disconnect when idle for"), m_view);
    m_idleTimeCheckbox->setObjectName(QStringLiteral("idleTimeCheckbox"));
    m_idleTimeField = new QSpinBox(m_view);
    m_idleTimeField->setObjectName(QStringLiteral("idleTimeField"));
    // The spin box clamps what it is given to this range, so a stored 1200 would be shown as 999.
    m_idleTimeField->setRange(1, 999);
    m_idleTimeLabel2 = new QLabel(QStringLiteral("minutes"), m_view);
    m_idleTimeLabel2->setObjectName(QStringLiteral("idleTimeLabel2"));
    idleRow->addWidget(m_idleTimeCheckbox);
    idleRow->addWidget(m_idleTimeField);
    idleRow->addWidget(m_idleTimeLabel2);
    idleRow->addStretch();
    layout->addLayout(idleRow);

    m_timeMachineCheckbox = new QCheckBox(QStringLiteral("Pause backups while connected"), m_view);
    m_timeMachineCheckbox->setObjectName(QStringLiteral("timeMachineCheckbox"));
    layout->addWidget(m_timeMachineCheckbox);

    m_darkMenuIconCheckbox = new QCheckBox(QStringLiteral("Use dark menu bar icons"), m_view);
    m_darkMenuIconCheckbox->setObjectName(QStringLiteral("darkMenuIconCheckbox"));
    layout->addWidget(m_darkMenuIconCheckbox);

    auto* proxy = new QFormLayout;
    m_httpProxyServerTypeMenu = new QComboBox(m_view);
    m_httpProxyServerTypeMenu->setObjectName(QStringLiteral("httpProxyServerTypeMenu"));
    m_httpProxyServerTypeMenu->addItems({QStringLiteral("No proxy"),
                                         QStringLiteral("System HTTP proxy"),
                                         QStringLiteral("Manual HTTP proxy")});
    m_httpProxyServerAddressField = new QLineEdit(m_view);
    m_httpProxyServerAddressField->setObjectName(QStringLiteral("httpProxyServerAddressField"));
    m_httpProxyServerPortField = new QLineEdit(m_view);
    m_httpProxyServerPortField->setObjectName(QStringLiteral("httpProxyServerPortField"));
    m_httpProxyServerPortField->setValidator(
        new QIntValidator(0, 65535, m_httpProxyServerPortField));
    proxy->addRow(QStringLiteral("HTTP proxy:"), m_httpProxyServerTypeMenu);
    proxy->addRow(QStringLiteral("Address:"), m_httpProxyServerAddressField);
    proxy->addRow(QStringLiteral("Port:"), m_httpProxyServerPortField);
    layout->addLayout(proxy);
    layout->addStretch();

    // Only the user's changes act: clicks and activations, and the field's value, which the
    // refreshes set with its signals blocked.
    QObject::connect(m_loginItemCheckbox, &QCheckBox::clicked, m_view,
                     [this] { loginItemCheckboxChanged(); });
    QObject::connect(m_idleTimeCheckbox, &QCheckBox::clicked, m_view,
                     [this] { idleDisconnectCheckboxChanged(); });
    QObject::connect(m_idleTimeField, &QSpinBox::valueChanged, m_view, [this](int minutes) {
        // Store the new value before calling `idleTimeChanged`, which reads the setting back into
        // the field. In the other order, a step from 5 to 6 would be reset to 5.
        settings()->setInteger(minutes, QStringLiteral("IdleTime"));
        idleTimeChanged();
    });
    QObject::connect(m_timeMachineCheckbox, &QCheckBox::clicked, m_view,
                     [this] { timeMachineCheckboxChanged(); });
    QObject::connect(m_darkMenuIconCheckbox, &QCheckBox::clicked, m_view,
                     [this] { darkMenuIconCheckboxChanged(); });
    // `activated` fires only when the user picks an entry, not on `setCurrentIndex`. That is why
    // `update` calls `proxyAuthChanged` itself after setting the index.
    QObject::connect(m_httpProxyServerTypeMenu, &QComboBox::activated, m_view,
                     [this] { proxyAuthChanged(); });
    // `textEdited` is not emitted by `setText`. When `proxyAuthChanged` shows the system proxy or
    // blanks the fields, the stored manual address and port are therefore left alone.
    QObject::connect(m_httpProxyServerAddressField, &QLineEdit::textEdited, m_view,
                     [this] { proxyAddressEdited(); });
    QObject::connect(m_httpProxyServerPortField, &QLineEdit::textEdited, m_view,
                     [this] { proxyPortEdited(); });

    updateView();
}

PreferencesGeneralView::~PreferencesGeneralView() = default;

// Swaps the built-in name in the label for the "ClientName" setting: "Acme" gives "Start Acme at
// login". The text being replaced is the label itself, so this relies on the constructor's
// wording.
void PreferencesGeneralView::updateView() {
    const QString clientName = settings()->stringForKey(QStringLiteral("ClientName"));
    m_loginItemCheckbox->setText(
        m_loginItemCheckbox->text().replace(QStringLiteral("Tolvane"), clientName));
    m_darkMenuIconCheckbox->setChecked(settings()->stringForKey(QStringLiteral("MenuBarIcons")) ==
                                       kDarkIcons);
}

void PreferencesGeneralView::update() {
    const bool idle = settings()->boolForKey(QStringLiteral("DisconnectOnIdle"));
    // `setChecked` does not emit `clicked`, so a refresh neither rewrites the setting nor starts
    // or stops the idle timer.
    m_idleTimeCheckbox->setChecked(idle);
    m_idleTimeField->setEnabled(idle);
    {
        // Without the blocker, `valueChanged` would write the shown value, possibly clamped, back
        // to "IdleTime" during a mere refresh.
        const QSignalBlocker quiet(m_idleTimeField);
        m_idleTimeField->setValue(
            static_cast<int>(settings()->integerForKey(QStringLiteral("IdleTime"))));
    }
    m_timeMachineCheckbox->setChecked(settings()->boolForKey(QStringLiteral("DisableTimeMachine")));

    // The autostart folder is read off the main thread; the answer comes back to the check box,
    // and is dropped when the pane has gone meanwhile.
    const QString program = applicationProgramPath();
    const QPointer<QCheckBox> checkbox = m_loginItemCheckbox;
    // The thread gets copies of the path and the guarded pointer, and never uses `this`, because
    // the pane may be destroyed before the query ends. It is detached so that opening the pane
    // does not wait for the answer.
    std::thread([program, checkbox] {
        const bool startsAtLogin = QFLoginItemController::willStartAtLogin(program);
        // Queuing on the application object runs the lambda in the main thread's event loop.
        // Widgets are destroyed on that thread too, so the box cannot vanish between the null test
        // and its use.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [checkbox, startsAtLogin] { setLoginItemCheckboxState(checkbox, startsAtLogin); },
            Qt::QueuedConnection);
    }).detach();

    // The index must be set first, because `proxyAuthChanged` stores the type that belongs to the
    // current index. Reversed, a menu still at 0 would overwrite a stored "http" with "none".
    updateProxyServerFields();
    proxyAuthChanged();
}

void PreferencesGeneralView::setLoginItemCheckboxState(const QPointer<QCheckBox>& checkbox,
                                                       bool startsAtLogin) {
    if (!checkbox) {
        return;
    }
    checkbox->setChecked(startsAtLogin);
    // The box is not visible while another pane is shown, so a late answer does not activate the
    // window then.
    if (checkbox->isVisible()) {
        checkbox->window()->activateWindow();
    }
}

void PreferencesGeneralView::loginItemCheckboxChanged() {
    const QFStatus changed = QFLoginItemController::setStartAtLogin(
        applicationProgramPath(), m_loginItemCheckbox->isChecked());
    // A failure is only logged here. The box shows the actual state again after the next `update`.
    if (changed.failed()) {
        QFLog::warning(kSubsystem, changed.error().message);
    }
}

// The minutes field is enabled only while the switch is on. Without a delegate, the setting and
// the field still change, but no timer is touched.
void PreferencesGeneralView::idleDisconnectCheckboxChanged() {
    const bool on = m_idleTimeCheckbox->isChecked();
    settings()->setBool(on, QStringLiteral("DisconnectOnIdle"));
    m_idleTimeField->setEnabled(on);
    if (const auto delegate = application()) {
        if (on) {
            delegate->startIdleDisconnectTimer();
        } else {
            delegate->stopIdleDisconnectTimer();
        }
    }
}

void PreferencesGeneralView::idleTimeChanged() {
    // Keeps `setValue` from re-entering the `valueChanged` handler, which calls this method.
    const QSignalBlocker quiet(m_idleTimeField);
    m_idleTimeField->setValue(
        static_cast<int>(settings()->integerForKey(QStringLiteral("IdleTime"))));
}

void PreferencesGeneralView::timeMachineCheckboxChanged() {
    settings()->setBool(m_timeMachineCheckbox->isChecked(), QStringLiteral("DisableTimeMachine"));
    if (const auto delegate = application()) {
        delegate->updateActiveConnections();
    }
}

// Maps the stored type to a menu index. Any text other than the two tested selects 0, and the
// `proxyAuthChanged` call that follows in `update` then stores "none".
void PreferencesGeneralView::updateProxyServerFields() {
    const QString type = settings()->stringForKey(QStringLiteral("ProxyServerType"));
    int index = 0;
    if (type == QStringLiteral("system-http")) {
        index = 1;
    } else if (type == QStringLiteral("http")) {
        index = 2;
    }
    m_httpProxyServerTypeMenu->setCurrentIndex(index);
}

// Stores the type for the current index and refills both fields. It never writes the manual
// address or port, so they survive a change of type: with port 8080 stored, choosing "No proxy"
// blanks the field, and choosing the manual entry again brings 8080 back.
void PreferencesGeneralView::proxyAuthChanged() {
    QString address;
    QString port;
    switch (m_httpProxyServerTypeMenu->currentIndex()) {
    case 1:
        settings()->setObject(QStringLiteral("system-http"), QStringLiteral("ProxyServerType"));
        // When no system proxy is found, both fields stay empty but the type remains
        // "system-http".
        if (const auto system = QFUtilities::getSystemProxyForType(QStringLiteral("HTTP"))) {
            address = system->first;
            port = QString::number(system->second);
        }
        break;
    case 2: {
        settings()->setObject(QStringLiteral("http"), QStringLiteral("ProxyServerType"));
        address = settings()->stringForKey(QStringLiteral("ProxyServerAddress"));
        const qint64 number = settings()->integerForKey(QStringLiteral("ProxyServerPort"));
        // Port 0 means none entered and is shown as an empty field, the counterpart of
        // `proxyPortEdited`, which stores 0 for empty text.
        port = number == 0 ? QString() : QString::number(number);
        break;
    }
    default:
        settings()->setObject(QStringLiteral("none"), QStringLiteral("ProxyServerType"));
        break;
    }
    // Only the manual type takes typed input. For the system proxy, the fields just display what
    // was found.
    const bool manual = m_httpProxyServerTypeMenu->currentIndex() == 2;
    m_httpProxyServerAddressField->setEnabled(manual);
    m_httpProxyServerPortField->setEnabled(manual);
    m_httpProxyServerAddressField->setText(address);
    m_httpProxyServerPortField->setText(port);
}

void PreferencesGeneralView::proxyAddressEdited() {
    // Only the stored copy is trimmed. Rewriting the field here would move the cursor while the
    // user types.
    settings()->setObject(m_httpProxyServerAddressField->text().trimmed(),
                          QStringLiteral("ProxyServerAddress"));
}

void PreferencesGeneralView::proxyPortEdited() {
    // `toLongLong` returns 0 for text that is not a number, so clearing the field stores 0.
    settings()->setInteger(m_httpProxyServerPortField->text().toLongLong(),
                           QStringLiteral("ProxyServerPort"));
}

void PreferencesGeneralView::darkMenuIconCheckboxChanged() {
    // The setting holds an icon set's name, not a flag. `updateView` ticks the box only for the
    // dark name, so any other stored name shows as unticked.
    settings()->setObject(m_darkMenuIconCheckbox->isChecked() ? kDarkIcons : kDefaultIcons,
                          QStringLiteral("MenuBarIcons"));
    if (const auto delegate = application()) {
        delegate->loadMenuIcons();
        delegate->refreshGUI();
    }
}
