/** @brief The About pane. */
#include "app/interface/preferences/PreferencesAboutView.h"

#include "app/core/support/QFUtilities.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Fills a centred column with the product name, the version, a one-line description and two
// buttons. The constructor builds the widgets and then calls updateView, which uses the version
// label's own text as the template and writes the filled text back to the same label. Both buttons
// open the address compiled in through the build setting.
constexpr const char* kVersionLayoutText = "Version %s (%s)";

} // namespace

QString PreferencesAboutView::websiteAddress() {
    return QStringLiteral(PATHMOOR_VENDOR_WEBSITE);
}

std::unique_ptr<PreferencesAboutView>
PreferencesAboutView::createViewWithParentWindow(QWidget* /*parentWindow*/) {
    return std::make_unique<PreferencesAboutView>();
}

PreferencesAboutView::PreferencesAboutView() {
    m_view = new QWidget; // handed to the preferences window, which becomes its parent
    m_view->setObjectName(QStringLiteral("AboutPrefs"));
    auto* layout = new QVBoxLayout(m_view);
    layout->addStretch();

    m_aboutClientNameField = new QLabel(QStringLiteral("Ravelock Pathmoor"), m_view);
    m_aboutClientNameField->setObjectName(QStringLiteral("aboutClientNameField"));
    QFont nameFont = m_aboutClientNameField->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.6);
    nameFont.setBold(true);
    m_aboutClientNameField->setFont(nameFont);
    m_aboutClientNameField->setAlignment(Qt::AlignHCenter);

    m_versionNumberField = new QLabel(QString::fromLatin1(kVersionLayoutText), m_view);
    m_versionNumberField->setObjectName(QStringLiteral("versionNumberField"));
    m_versionNumberField->setAlignment(Qt::AlignHCenter);

    m_aboutText = new QLabel(QStringLiteral("A VPN client for the Ostrelle SSL VPN."), m_view);
    m_aboutText->setObjectName(QStringLiteral("aboutText"));
    m_aboutText->setAlignment(Qt::AlignHCenter);
    m_aboutText->setWordWrap(true);

    auto* buttons = new QHBoxLayout;
    auto* website = new QPushButton(QStringLiteral("Website"), m_view);
    website->setObjectName(QStringLiteral("websiteButton"));
    auto* help = new QPushButton(QStringLiteral("Help"), m_view);
    help->setObjectName(QStringLiteral("helpButton"));
    QObject::connect(website, &QPushButton::clicked, [this] { showWebsite(); });
    QObject::connect(help, &QPushButton::clicked, [this] { showHelp(); });
    buttons->addStretch();
    buttons->addWidget(website);
    buttons->addWidget(help);
    buttons->addStretch();

    layout->addWidget(m_aboutClientNameField);
    layout->addWidget(m_versionNumberField);
    layout->addWidget(m_aboutText);
    layout->addLayout(buttons);
    layout->addStretch();

    updateView();
}

// Deletes no widgets: the members are QPointers, which do not own, so the tree under m_view is
// freed by whichever parent it was given.
PreferencesAboutView::~PreferencesAboutView() = default;

// Works left to right. With "Version %s (%s)", "2.1" and "340", the first placeholder is found at
// 8, the search resumes at 11, the second is found at 13, and the result is "Version 2.1 (340)".
QString PreferencesAboutView::versionLabelText(const QString& laidOutText, const QString& version,
                                               const QString& build) {
    const QString placeholder = QStringLiteral("%s");
    QString text = laidOutText;
    qsizetype from = 0;
    for (const QString& value : {version, build}) {
        const qsizetype at = text.indexOf(placeholder, from);
        // With fewer placeholders than values, the values left over are dropped.
        if (at < 0) {
            break;
        }
        text.replace(at, placeholder.size(), value);
        // Continuing behind the inserted value keeps a "%s" inside the version from being taken as
        // the place for the build.
        from = at + value.size();
    }
    return text;
}

void PreferencesAboutView::showWebsite() {
    QDesktopServices::openUrl(QUrl(websiteAddress()));
}

void PreferencesAboutView::showHelp() {
    QDesktopServices::openUrl(QUrl(websiteAddress()));
}

// Works once per label: the first call consumes the placeholders, so a second call finds none and
// leaves the text as it is.
void PreferencesAboutView::updateView() {
    m_versionNumberField->setText(versionLabelText(m_versionNumberField->text(),
                                                   QFUtilities::appVersionNumber(),
                                                   QFUtilities::appBuildNumber()));
}
