// The About pane: the version label from the bundle's values and the buttons to the vendor's site.
#include "app/interface/preferences/PreferencesAboutView.h"

#include "app/core/support/QFApplicationBundle.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Placeholders are filled from left to right, the version first and the build second. With "2.1"
// and "1301", "%s / %s / %s" becomes "2.1 / 1301 / %s": the third placeholder stays as laid out,
// and a text with none comes back unchanged.
TEST(PreferencesAboutViewTest, VersionPlaceholdersTakeVersionThenBuild) {
    const struct Case {
        const char* laidOut;
        const char* expected;
    } cases[] = {
        {"Version %s (%s)", "Version 2.1 (1301)"},
        {"%s", "2.1"},
        {"No version here", "No version here"},
        {"%s / %s / %s", "2.1 / 1301 / %s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PreferencesAboutView::versionLabelText(QString::fromLatin1(c.laidOut),
                                                         QStringLiteral("2.1"),
                                                         QStringLiteral("1301")),
                  QString::fromLatin1(c.expected))
            << c.laidOut;
    }
    // A version that itself holds the placeholder is not filled again.
    EXPECT_EQ(PreferencesAboutView::versionLabelText(QStringLiteral("V %s (%s)"),
                                                     QStringLiteral("%s"), QStringLiteral("7")),
              QStringLiteral("V %s (7)"));
}

/// Records the addresses the desktop was asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // In the order of the calls with duplicates kept, so two clicks that open the same address
    // leave two entries.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this slot by its name, which needs the meta-object code from the moc
    // file included at the end.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(PreferencesAboutViewTest, LabelShowsTheBundleVersionAndButtonsOpenTheVendorSite) {
    QTemporaryDir bundle;
    // QFile makes no folders, so Contents must exist before Info.plist can be opened for writing.
    ASSERT_TRUE(QDir().mkpath(bundle.filePath(QStringLiteral("Contents"))));
    const QVariantMap info{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("2.1")},
                           {QStringLiteral("CFBundleVersion"), QStringLiteral("1301")}};
    QFile file(bundle.filePath(QStringLiteral("Contents/Info.plist")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QFPropertyList::serialize(info, QFPropertyList::Format::XML).value());
    file.close();
    // The path is shared by the whole process: it is set before the pane is made and reset before
    // the temporary bundle goes.
    QFApplicationBundle::setPath(bundle.path());

    UrlRecorder recorder;
    // Takes http addresses in place of the browser. Qt does not own the recorder, so the handler
    // is unset before the recorder goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    {
        const auto pane = PreferencesAboutView::createViewWithParentWindow(nullptr);
        const std::unique_ptr<QWidget> view(pane->view()); // no window owns it here
        EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("versionNumberField"))->text(),
                  QStringLiteral("Version 2.1 (1301)"));
        view->findChild<QPushButton*>(QStringLiteral("websiteButton"))->click();
        view->findChild<QPushButton*>(QStringLiteral("helpButton"))->click();
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QFApplicationBundle::setPath({});

    const QUrl site(PreferencesAboutView::websiteAddress());
    EXPECT_EQ(site.scheme(), QStringLiteral("http"));
    // Both buttons lead to the same address, and each click opened it once.
    EXPECT_EQ(recorder.opened, (QList<QUrl>{site, site}));
}

} // namespace

#include "PreferencesAboutViewTest.moc"
