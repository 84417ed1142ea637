/** @brief The vendor connection editor: the sheet that creates or changes a vendor SSL VPN
 *  profile (name, server address, two check boxes and the advanced text). */
#pragma once

#include <QDialog>

#include <memory>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QFOstrelleConfiguration;
class VPNConnectionManager;
class VPNGUIConnection;

/// The address is a host, optionally followed by ":" and the web port (default 443) and ":" and
/// the tunnel port (default 10444); an IPv6 literal is written in brackets. Ports must be 1 to
/// 65535. Every failed check, a failed save included, shows an alert and leaves the sheet open
/// with nothing changed.
///
/// Editing writes a fresh copy of the connection's stored profile, never the copy a running
/// connection is reading; a connection that is down is then loaded again from it.
///
/// Thread contract: main thread only.
class OstrelleVPNEditor : public QDialog {
public:
    /// `manager` outlives the editor's use of it (the application delegate's).
    explicit OstrelleVPNEditor(std::shared_ptr<VPNConnectionManager> manager,
                               QWidget* parent = nullptr);

    void newConnectionWithParentWindow(QWidget* window);
    void editConnection(const std::shared_ptr<VPNGUIConnection>& connection, QWidget* window);
    /// The Save button; true when the profile was written and the sheet closed.
    bool saveEditor();
    void cancelEditor();

    bool newConnectionFlag() const { return m_newConnectionFlag; }

    // The controls; children of the sheet.
    QTabWidget* csTabControl = nullptr;
    QLineEdit* csNameField = nullptr;
    QLineEdit* csAddressField = nullptr;
    QCheckBox* csAutoConnectOption = nullptr;
    QCheckBox* csConnectOnOpenOption = nullptr;
    QPushButton* csSaveButton = nullptr;
    QPushButton* csCancelButton = nullptr;
    QPlainTextEdit* csAdvancedCommandsField = nullptr;

private:
    void showEditorWithParentWindow(QWidget* window);
    /// The address fields' profile values [remote, webport, port]; none after an alert.
    std::optional<QStringList> addressParts(const QString& address) const;

    std::shared_ptr<VPNConnectionManager> m_manager;
    std::shared_ptr<VPNGUIConnection> m_connection;
    bool m_newConnectionFlag = false;
    /// Whether the reconnect box showed the connection reconnecting when the edit began.
    bool m_reconnectShown = true;
};
