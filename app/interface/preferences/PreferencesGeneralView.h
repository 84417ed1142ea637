/** @brief The General pane: start at login, idle disconnect, backups, the HTTP proxy, dark icons.
 */
#pragma once

#include "app/interface/preferences/PreferencesPane.h"

#include <QPointer>
#include <QString>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;

/// Every value lives in the user settings or in the autostart folder; the pane keeps none. Its
/// controls write their settings when the user changes them: "DisconnectOnIdle", "IdleTime",
/// "DisableTimeMachine", "ProxyServerType", "ProxyServerAddress", "ProxyServerPort" and
/// "MenuBarIcons". The application hears of the idle, backup and icon switches through its
/// delegate.
///
/// Proxy types by pop-up index: 0 none ("none"), 1 the desktop's HTTP proxy ("system-http"),
/// 2 a manual HTTP proxy ("http").
///
/// Thread contract: main thread only; the login-item query of `update` runs on a thread of its
/// own and hands its answer back to the main thread.
class PreferencesGeneralView : public PreferencesPane {
public:
    static std::unique_ptr<PreferencesGeneralView> createView();
    PreferencesGeneralView();
    ~PreferencesGeneralView() override;

    QWidget* view() override { return m_view; }
    /// Refreshes the controls from the settings and asks whether the application starts at login.
    void update() override;

    // Actions of the controls (the user's changes; tests call them as the controls do).
    void loginItemCheckboxChanged();
    void idleDisconnectCheckboxChanged();
    void idleTimeChanged();
    void timeMachineCheckboxChanged();
    void proxyAuthChanged();
    void darkMenuIconCheckboxChanged();

    /// The program that starts at login: the bundle's executable.
    static QString applicationProgramPath();

private:
    void updateView();
    void updateProxyServerFields();
    /// Main thread: shows the login-item answer, unless the pane has gone meanwhile.
    static void setLoginItemCheckboxState(const QPointer<QCheckBox>& checkbox, bool startsAtLogin);
    void proxyAddressEdited();
    void proxyPortEdited();

    QPointer<QWidget> m_view; // owned by the preferences window once shown
    QPointer<QCheckBox> m_loginItemCheckbox;
    QPointer<QCheckBox> m_idleTimeCheckbox;
    QPointer<QSpinBox> m_idleTimeField;
    QPointer<QLabel> m_idleTimeLabel2;
    QPointer<QCheckBox> m_timeMachineCheckbox;
    QPointer<QCheckBox> m_darkMenuIconCheckbox;
    QPointer<QComboBox> m_httpProxyServerTypeMenu;
    QPointer<QLineEdit> m_httpProxyServerAddressField;
    QPointer<QLineEdit> m_httpProxyServerPortField;
};
