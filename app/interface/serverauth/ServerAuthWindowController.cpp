/*
 * Puts a yes-or-no question about a VPN connection to the user and hands the decision to a worker
 * blocked on a shared wait condition. setServer has to come first, as it supplies both the address
 * shown and the condition to answer. The Allow and Deny buttons record the decision and end the
 * dialog through done, which answers before the dialog closes. windowWillClose is the one place
 * that writes the answer, and m_answered keeps it to one per setServer. Fetching the certificate
 * runs alongside and does not touch the decision.
 */
#include "app/interface/serverauth/ServerAuthWindowController.h"

#include "app/core/support/OutsideText.h"
#include "app/interface/certificates/HTTPSCertificate.h"
#include "app/interface/windows/PromptFocus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

std::unique_ptr<ServerAuthWindowController> ServerAuthWindowController::createWindow() {
    return std::make_unique<ServerAuthWindowController>();
}

ServerAuthWindowController::ServerAuthWindowController()
    : m_descriptionTextField(new QLabel(this)),
      m_viewCertificateButton(new QPushButton(QStringLiteral("View Certificate"), this)) {
    setObjectName(QStringLiteral("ServerAuthWindow"));
    setWindowTitle(QStringLiteral("Allow VPN Connection?"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    m_descriptionTextField->setObjectName(QStringLiteral("descriptionTextField"));
    // Names the server a web page asked for: shown as written, never as markup.
    m_descriptionTextField->setTextFormat(Qt::PlainText);
    m_descriptionTextField->setWordWrap(true);
    m_viewCertificateButton->setObjectName(QStringLiteral("viewCertificateButton"));
    auto* allow = new QPushButton(QStringLiteral("Allow"), this);
    allow->setObjectName(QStringLiteral("allowButton"));
    auto* deny = new QPushButton(QStringLiteral("Deny"), this);
    deny->setObjectName(QStringLiteral("denyButton"));
    // Return denies unless another button has the focus.
    deny->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_viewCertificateButton);
    buttons->addStretch();
    buttons->addWidget(deny);
    buttons->addWidget(allow);
    auto* layout = new QVBoxLayout(this);
    // The dialog follows its layout's size hint, so it adapts to the length of the address and
    // cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* notice = new QLabel(this);
    layout->addWidget(notice);
    layout->addWidget(m_descriptionTextField);
    layout->addLayout(buttons);
    // Allow and Deny decide at once: a key meant for another prompt must not.
    PromptFocus::adopt(*this, notice, PromptFocus::Keys::armed);

    connect(allow, &QPushButton::clicked, this, &ServerAuthWindowController::allowButtonClicked);
    connect(deny, &QPushButton::clicked, this, &ServerAuthWindowController::denyButtonClicked);
    connect(m_viewCertificateButton, &QPushButton::clicked, this,
            &ServerAuthWindowController::viewCertificateButtonClicked);
}

// A window destroyed while the question is open still answers, so the worker is not left waiting.
ServerAuthWindowController::~ServerAuthWindowController() {
    windowWillClose();
}

void ServerAuthWindowController::setServer(
    const QString& server, int webPort,
    const std::shared_ptr<ServerAuthWaitCondition>& waitCondition) {
    m_server = server;
    m_webPort = webPort;
    // Kept weakly: the worker owns the condition and may give up before the user decides.
    m_waitCondition = waitCondition;
    m_answered = false;
    // This text is not localized.
    m_descriptionTextField->setText(
        QStringLiteral("A website is requesting to establish a VPN connection to the address "
                       "\"%1\". Do you want to allow connections to this server?")
            .arg(OutsideText::forWrappingLabel(server)));
}

void ServerAuthWindowController::showWindow() {
    PromptFocus::present(*this);
}

void ServerAuthWindowController::allowButtonClicked() {
    // Set before done, which passes the value on at once.
    m_authorize = true;
    done(QDialog::Accepted);
}

void ServerAuthWindowController::denyButtonClicked() {
    m_authorize = false;
    done(QDialog::Rejected);
}

void ServerAuthWindowController::viewCertificateButtonClicked() {
    // The handshake runs on a worker: the window stays live while the server is slow or silent.
    m_viewCertificateButton->setEnabled(false);
    // Keeps serverCertificate() from returning an earlier result while the new fetch runs.
    m_serverCertificate.clear();
    ServerCertificateFetch::start(m_server, m_webPort, m_fetchLimits, this,
                                  [this](const QByteArray& der) {
                                      // Enabled again on failure too, when der is empty, so the
                                      // user can retry.
                                      m_viewCertificateButton->setEnabled(true);
                                      m_serverCertificate = der;
                                      // The question may have been answered during the fetch; the
                                      // bytes are kept, but no sheet opens on a hidden window.
                                      if (!der.isEmpty() && isVisible()) {
                                          HTTPSCertificate::viewCertificateData(der, this, {});
                                      }
                                  });
}

// QDialog's accept and reject, and with them Escape and the title bar's close button, end up here,
// so overriding this one method covers them all.
void ServerAuthWindowController::done(int result) {
    windowWillClose();
    QDialog::done(result);
}

void ServerAuthWindowController::windowWillClose() {
    // The destructor runs this again after done; the second call stops here.
    if (m_answered) {
        return;
    }
    // The shared pointer keeps the mutex and condition alive until notify_all has returned, even
    // if the worker lets go meanwhile.
    const auto waitCondition = m_waitCondition.lock();
    if (!waitCondition) {
        return;
    }
    m_answered = true;
    {
        // Held only for the write, and released before notify_all so that the woken worker can
        // take the lock at once.
        const std::scoped_lock lock(waitCondition->lock);
        // Element 0 is set or created, then the decision is appended. With Allow, both an empty
        // list and [false] end as [true, true].
        if (waitCondition->response.isEmpty()) {
            waitCondition->response.append(true);
        } else {
            waitCondition->response[0] = true;
        }
        waitCondition->response.append(m_authorize);
    }
    waitCondition->condition.notify_all();
}
