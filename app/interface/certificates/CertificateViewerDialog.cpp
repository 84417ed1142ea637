/** @brief The certificate viewer. */
#include "app/interface/certificates/CertificateViewerDialog.h"

#include "app/core/support/OutsideText.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Builds one "type: value" line per value, so an attribute with two values gives two lines. The
// two spaces in the separator match the indent that detailsText() puts before the first line. A
// null name gives "-", a name without attributes an empty text.
QString nameText(const std::shared_ptr<DistinguishedName>& name) {
    if (!name) {
        return QStringLiteral("-");
    }
    QStringList parts;
    for (const auto& [type, values] : name->attributes()) {
        for (const QString& value : values) {
            // The server's own words: they read as written, whatever directional controls
            // they hold.
            parts.append(attributeTypeText(type) + QStringLiteral(": ") +
                         OutsideText::forDisplay(value));
        }
    }
    return parts.join(QStringLiteral("\n  "));
}

} // namespace

CertificateViewerDialog::CertificateViewerDialog(QList<std::shared_ptr<Certificate>> chain,
                                                 QWidget* parent)
    : QDialog(parent), m_chain(std::move(chain)) {
    setObjectName(QStringLiteral("certificateViewer"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    m_chainList = new QListWidget(this);
    m_chainList->setObjectName(QStringLiteral("chainList"));
    m_details = new QPlainTextEdit(this);
    m_details->setObjectName(QStringLiteral("certificateDetails"));
    m_details->setReadOnly(true);
    row->addWidget(m_chainList, 1);
    row->addWidget(m_details, 2);
    layout->addLayout(row);
    for (const auto& member : m_chain) {
        const QString name = member->commonName();
        // A certificate without a common name is listed by its summary, so its row still has a
        // text to click.
        m_chainList->addItem(OutsideText::forDisplay(name.isEmpty() ? member->summary() : name));
    }
    // Connected before the first row is selected below, because that selection is what fills the
    // details for the first time.
    connect(m_chainList, &QListWidget::currentRowChanged, this,
            &CertificateViewerDialog::showMember);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("closeButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    if (!m_chain.isEmpty()) {
        m_chainList->setCurrentRow(0);
    }
}

void CertificateViewerDialog::showMember(int row) {
    // The list reports row -1 when nothing is selected. Other rows index m_chain directly, as the
    // constructor adds one item per member in chain order.
    if (row >= 0 && row < m_chain.size()) {
        m_details->setPlainText(detailsText(*m_chain.at(row)));
    }
}

QString CertificateViewerDialog::detailsText(const Certificate& certificate) {
    // The quoted UTC is literal text, so both dates are converted with toUTC() before they are
    // formatted.
    const QString dateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'");
    // All seven values go into a single arg() call: a "%3" inside a certificate's name stays as it
    // is, where chained calls would replace it.
    return QStringLiteral("Subject:\n  %1\nIssuer:\n  %2\nSerial number: %3\nNot valid before: %4\n"
                          "Not valid after: %5\nSHA-256 fingerprint: %6\nSHA-1 fingerprint: %7")
        .arg(nameText(certificate.subjectName()), nameText(certificate.issuerName()),
             certificate.serialNumberString(),
             certificate.notValidBefore().toUTC().toString(dateFormat),
             certificate.notValidAfter().toUTC().toString(dateFormat),
             certificate.sha256Fingerprint(), certificate.sha1Fingerprint());
}
