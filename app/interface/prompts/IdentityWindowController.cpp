/** @brief The client identity chooser. */
#include "app/interface/prompts/IdentityWindowController.h"

#include "app/core/support/OutsideText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/certificates/HTTPSCertificate.h"
#include "app/interface/windows/WindowTitles.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

/// How many characters of an identity's label the menu shows before it shortens the label.
constexpr int kShownLabelCharacters = 48;

} // namespace

std::unique_ptr<IdentityWindowController> IdentityWindowController::createWindow() {
    return std::make_unique<IdentityWindowController>();
}

// Enter answers with the selected identity at once: a key meant for another prompt must not.
IdentityWindowController::IdentityWindowController()
    : CredentialPromptWindow(PromptFocus::Keys::armed) {
    setObjectName(QStringLiteral("IdentityWindow"));
    auto* layout = new QVBoxLayout();
    setContent(layout);
    m_messageTextField = new QLabel(this);
    m_messageTextField->setObjectName(QStringLiteral("messageTextField"));
    // Names the server's address as the profile gives it: never read as markup.
    m_messageTextField->setTextFormat(Qt::PlainText);
    m_messageTextField->setWordWrap(true);
    m_detectedNamesMenu = new QComboBox(this);
    m_detectedNamesMenu->setObjectName(QStringLiteral("detectedNamesMenu"));
    // A certificate's label of hundreds of characters made the window wider than the screen: the
    // menu keeps a width of its own and shows a long label shortened in its middle.
    m_detectedNamesMenu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_detectedNamesMenu->setMinimumContentsLength(kShownLabelCharacters);
    m_alwaysUseCheckBox = new QCheckBox(
        QFLocalizedStrings::text(QStringLiteral("Always use this certificate")), this);
    m_alwaysUseCheckBox->setObjectName(QStringLiteral("alwaysUseCheckBox"));
    QDialogButtonBox* buttons = makeAnswerButtons();
    QPushButton* view = buttons->addButton(
        QFLocalizedStrings::text(QStringLiteral("View Certificate")), QDialogButtonBox::ActionRole);
    view->setObjectName(QStringLiteral("viewCertButton"));
    layout->addWidget(m_messageTextField);
    layout->addWidget(m_detectedNamesMenu);
    layout->addWidget(m_alwaysUseCheckBox);
    layout->addWidget(buttons);
    connect(view, &QPushButton::clicked, this, &IdentityWindowController::viewCertButtonClicked);
}

void IdentityWindowController::setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                                           const QList<QFKeychainIdentityEntry>& identityList) {
    takeTurn(delegate, [this, delegate, identityList] {
        // The requester's own earlier request, still open, gets "none" before this one
        // replaces it.
        answer(QByteArray(), false);
        beginRequest(delegate);
        const auto asker = requester();
        const QString server = asker ? asker->getServerExternalAddress() : QString();
        m_messageTextField->setText(
            QFLocalizedStrings::text(
                QStringLiteral("The VPN server \"%1\" requires a client certificate."))
                .arg(OutsideText::forWrappingLabel(server)));
        m_detectedNamesMenu->clear();
        m_detectedNamesMenu->setEnabled(!identityList.isEmpty());
        for (const QFKeychainIdentityEntry& entry : identityList) {
            m_detectedNamesMenu->addItem(
                WindowTitles::shortened(entry.label, m_detectedNamesMenu->fontMetrics(),
                                        kShownLabelCharacters *
                                            m_detectedNamesMenu->fontMetrics().averageCharWidth()),
                entry.id);
        }
        if (!identityList.isEmpty()) {
            m_detectedNamesMenu->setCurrentIndex(0);
        }
    });
}

void IdentityWindowController::okButtonClicked() {
    const int index = m_detectedNamesMenu->currentIndex();
    const QByteArray identity =
        index >= 0 ? m_detectedNamesMenu->itemData(index).toByteArray() : QByteArray();
    answer(identity, m_alwaysUseCheckBox->isChecked());
    closeWindow();
}

void IdentityWindowController::cancelButtonClicked() {
    answer(QByteArray(), false);
    closeWindow();
}

void IdentityWindowController::windowWillClose() {
    // Closed without OK or Cancel (the owner or the title bar): the engine still waits for "none".
    answer(QByteArray(), false);
}

void IdentityWindowController::answer(const QByteArray& identity, bool remember) {
    if (!claimAnswer()) {
        return;
    }
    const auto delegate = requester();
    if (delegate && delegate->offers(CredentialPromptDelegate::Operation::userSelectedIdentity)) {
        delegate->userSelectedIdentity(identity, remember);
    }
}

void IdentityWindowController::viewCertButtonClicked() {
    const int index = m_detectedNamesMenu->currentIndex();
    if (index < 0) {
        return;
    }
    const auto identity = HTTPSCertificate::getKeychainIdentityWithName(
        m_detectedNamesMenu->itemData(index).toByteArray());
    if (!identity || !identity->certificate()) {
        return;
    }
    HTTPSCertificate::viewCertificateData(identity->certificate()->certificateAsDER(), this, {});
}
