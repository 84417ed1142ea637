#include "app/interface/editor/OstrelleVPNEditor.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionImporter.h"
#include "app/core/import/ServerAddressText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/core/QFLog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace {

const QString kVendorType = QStringLiteral("ostrellessl");
const QString kDefaultWebPort = QStringLiteral("443");
const QString kDefaultPort = QStringLiteral("10444");
constexpr int kSheetHeight = 300;
/// Wide enough for the usual name and address; a longer one widens the sheet.
constexpr int kSheetWidth = 480;
/// What a line edit spends beside its text: its frame and margins.
constexpr int kFieldPadding = 24;

void saveFailed(const QString& text) {
    QFUtilities::displayAlertWithTitle(QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")), text);
}

QString boolText(bool on) {
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

/// Writes `profile` with `edit` applied to a copy of it, read back from the text it makes, to the
/// profile's own file; `profile` itself is left as it is.
QFStatus saveDraft(const QFVPNConfiguration& profile,
                   const std::function<void(QFVPNConfiguration&)>& edit) {
    QFResult<QString> text = profile.generateRawConfigurationData();
    if (!text) {
        return text.error();
    }
    const auto draft = QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(
        text.value(), profile.getFilePath());
    edit(*draft);
    return draft->save();
}

} // namespace

OstrelleVPNEditor::OstrelleVPNEditor(std::shared_ptr<VPNConnectionManager> manager, QWidget* parent)
    : QDialog(parent), m_manager(std::move(manager)) {
    setWindowModality(Qt::WindowModal);
    // Children are owned by their Qt parents, the sheet itself in the end.
    csTabControl = new QTabWidget(this);
    auto* general = new QWidget(csTabControl);
    auto* form = new QFormLayout(general);
    // The fields take the sheet's width, whatever the style's habit.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    csNameField = new QLineEdit(general);
    csAddressField = new QLineEdit(general);
    csAutoConnectOption = new QCheckBox(tr("Reconnect automatically"), general);
    csConnectOnOpenOption = new QCheckBox(tr("Connect when the application opens"), general);
    form->addRow(tr("Connection name:"), csNameField);
    form->addRow(tr("Server address:"), csAddressField);
    form->addRow(csAutoConnectOption);
    form->addRow(csConnectOnOpenOption);
    csTabControl->addTab(general, tr("General"));
    csAdvancedCommandsField = new QPlainTextEdit(csTabControl);
    csAdvancedCommandsField->setLineWrapMode(QPlainTextEdit::NoWrap);
    csTabControl->addTab(csAdvancedCommandsField, tr("Advanced"));

    auto* buttons = new QDialogButtonBox(this);
    csSaveButton = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    csCancelButton = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    csSaveButton->setDefault(true);
    connect(csSaveButton, &QPushButton::clicked, this, [this] { (void)saveEditor(); });
    connect(csCancelButton, &QPushButton::clicked, this, &OstrelleVPNEditor::cancelEditor);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(csTabControl);
    layout->addWidget(buttons);
}

void OstrelleVPNEditor::newConnectionWithParentWindow(QWidget* window) {
    csNameField->setText(QFLocalizedStrings::text(QStringLiteral("MYCONNECTION")));
    csAddressField->clear();
    csAutoConnectOption->setChecked(true);
    csConnectOnOpenOption->setChecked(false);
    csAdvancedCommandsField->setPlainText(
        QStringLiteral("socket-flags TCP_NODELAY\n#tolvane dns full"));
    m_newConnectionFlag = true;
    m_connection.reset();
    showEditorWithParentWindow(window);
}

void OstrelleVPNEditor::editConnection(const std::shared_ptr<VPNGUIConnection>& connection,
                                       QWidget* window) {
    const auto* configuration =
        connection
            ? dynamic_cast<const QFOstrelleConfiguration*>(&connection->getVPNConfiguration())
            : nullptr;
    if (configuration == nullptr) {
        return;
    }
    const QString name = configuration->displayName();
    csNameField->setText(
        name.isNull() ? QFLocalizedStrings::text(QStringLiteral("Unnamed Connection")) : name);
    const QString host = configuration->getRemoteAddress();
    if (configuration->getWebPort() == 443 && configuration->getPort() == 10444) {
        csAddressField->setText(host);
    } else {
        csAddressField->setText(QStringLiteral("%1:%2:%3")
                                    .arg(ServerAddressText::hostForDisplay(host))
                                    .arg(configuration->getWebPort())
                                    .arg(configuration->getPort()));
    }
    // What the connection will do: a profile without the line reconnects.
    m_reconnectShown = connection->getReconnectOnDisconnect();
    csAutoConnectOption->setChecked(m_reconnectShown);
    QString advanced = configuration->getUnknownCommandsAsString();
    if (const auto dns = configuration->getMetaCommand(QStringLiteral("dns"))) {
        advanced += QStringLiteral("#tolvane dns %1\n").arg(configuration->generateString(*dns));
    }
    for (const QStringList& domain : configuration->getMetaCommands(QStringLiteral("dnsdomain"))
                                         .value_or(QFVPNConfiguration::Occurrences{})) {
        advanced +=
            QStringLiteral("#tolvane dnsdomain %1\n").arg(configuration->generateString(domain));
    }
    csAdvancedCommandsField->setPlainText(advanced);
    csConnectOnOpenOption->setChecked(configuration->getFirstParameterForMetaCommand(
                                          QStringLiteral("startonopen")) == QStringLiteral("true"));
    m_newConnectionFlag = false;
    m_connection = connection;
    showEditorWithParentWindow(window);
}

void OstrelleVPNEditor::showEditorWithParentWindow(QWidget* window) {
    if (window != nullptr && parentWidget() != window) {
        setParent(window, windowFlags());
    }
    // The name and the address fit their text; the sheet, as wide as they need up to most of the
    // screen, keeps its size (the window manager then offers no resizing).
    const int widest = std::max(
        screen() != nullptr ? screen()->availableGeometry().width() * 9 / 10 : 0, kSheetWidth);
    for (QLineEdit* field : {csNameField, csAddressField}) {
        field->setMinimumWidth(0);
    }
    // What the sheet needs beside a field: the labels, the margins, the tab's frame.
    const int beside = minimumSizeHint().width() - csNameField->minimumSizeHint().width();
    for (QLineEdit* field : {csNameField, csAddressField}) {
        field->setMinimumWidth(
            std::min(field->fontMetrics().horizontalAdvance(field->text()) + kFieldPadding,
                     widest - beside));
    }
    setFixedSize(std::clamp(minimumSizeHint().width(), kSheetWidth, widest), kSheetHeight);
    csTabControl->setCurrentIndex(0);
    open();
}

void OstrelleVPNEditor::cancelEditor() {
    reject();
}

std::optional<QStringList> OstrelleVPNEditor::addressParts(const QString& address) const {
    const std::optional<ServerAddressText::Parts> parts = ServerAddressText::split(address);
    if (!parts || parts->host.isEmpty()) {
        saveFailed(QFLocalizedStrings::text(QStringLiteral("SAVEFAILBADADDR")));
        return std::nullopt;
    }
    QStringList values{parts->host, kDefaultWebPort, kDefaultPort};
    // Two or three fields name the ports; any other count keeps both defaults.
    if (parts->ports.size() == 1 || parts->ports.size() == 2) {
        for (qsizetype index = 0; index < parts->ports.size(); ++index) {
            if (!ServerAddressText::isPort(parts->ports.at(index))) {
                saveFailed(QFLocalizedStrings::text(QStringLiteral("SAVEFAILPORT")));
                return std::nullopt;
            }
            values[index + 1] = parts->ports.at(index);
        }
    }
    return values;
}

bool OstrelleVPNEditor::saveEditor() {
    const QString name = csNameField->text();
    if (name.isEmpty()) {
        saveFailed(QFLocalizedStrings::text(QStringLiteral("SAVEFAILDESC")));
        return false;
    }
    if (m_newConnectionFlag && m_manager->nameInUse(name)) {
        saveFailed(QFLocalizedStrings::textNamingConnection(QStringLiteral("SAVEFAILINUSE"), name));
        return false;
    }
    const QString address = csAddressField->text();
    if (address.isEmpty()) {
        saveFailed(QFLocalizedStrings::text(QStringLiteral("SAVEFAILNOADDR")));
        return false;
    }
    const std::optional<QStringList> parts = addressParts(address);
    if (!parts) {
        return false;
    }

    const auto fill = [&](QFVPNConfiguration& configuration) {
        configuration.setMetaCommand(QStringLiteral("name"), {name});
        configuration.setCommand(QStringLiteral("remote"), {parts->at(0)});
        configuration.setCommand(QStringLiteral("webport"), {parts->at(1)});
        configuration.setCommand(QStringLiteral("port"), {parts->at(2)});
        // An edit writes the line only when the user changed the box: the line as it was (or its
        // absence) already does what the box showed.
        if (m_newConnectionFlag || csAutoConnectOption->isChecked() != m_reconnectShown) {
            configuration.setMetaCommand(QStringLiteral("autoreconnect"),
                                         {boolText(csAutoConnectOption->isChecked())});
        }
        configuration.removeUnknownCommands();
        configuration.removeMetaCommand(QStringLiteral("dns"));
        configuration.removeMetaCommand(QStringLiteral("dnsdomain"));
        configuration.parseRawData(csAdvancedCommandsField->toPlainText());
        configuration.setMetaCommand(QStringLiteral("startonopen"),
                                     {boolText(csConnectOnOpenOption->isChecked())});
    };

    if (m_newConnectionFlag) {
        // An id whose folder is free on disk too: a profile that failed to load keeps its own.
        const QString id = ConnectionImporter(*m_manager).freeConnectionId();
        const QString folder =
            VPNConnectionManager::ostrelleProfilesDirectory() + QLatin1Char('/') + id;
        QDir().mkpath(folder);
        const auto configuration =
            QFVPNConfiguration::configurationWithFile<QFOstrelleConfiguration>(
                folder + QStringLiteral("/config.conf"), false);
        fill(*configuration);
        if (const QFStatus saved = configuration->save(); saved.failed()) {
            QFLog::error(QStringLiteral("editor"), saved.error().message);
            QDir(folder).removeRecursively();
            saveFailed(QFLocalizedStrings::text(QStringLiteral("SAVEFAILWRITE")));
            return false;
        }
        m_manager->createConnectionWithId(id, kVendorType);
    } else {
        if (!m_connection) {
            return false;
        }
        // The connection's own profile, running or not: it sees the edit at once, and whatever
        // it writes back later (the proxy of its next attempt) keeps it. A draft of it is written
        // first, so the profile (and the list) take the edit only once its file holds it: an
        // edit kept only in memory would show until the next start and then be gone.
        const QString oldName = m_connection->getName();
        QFStatus saved;
        m_connection->editVPNConfiguration([&](QFVPNConfiguration& configuration) {
            saved = saveDraft(configuration, fill);
            if (saved.ok()) {
                fill(configuration);
            }
        });
        if (saved.failed()) {
            QFLog::error(QStringLiteral("editor"), saved.error().message);
            saveFailed(QFLocalizedStrings::text(QStringLiteral("SAVEFAILWRITE")));
            return false;
        }
        m_manager->connectionEdited(*m_connection, oldName);
    }
    accept();
    return true;
}
