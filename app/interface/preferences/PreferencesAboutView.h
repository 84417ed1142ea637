/** @brief The About pane: the application's version and build, and the way to the vendor's site. */
#pragma once

#include "app/interface/preferences/PreferencesPane.h"

#include <QPointer>
#include <QString>

#include <memory>

class QLabel;
class QWidget;

/// Shows the version label, filled once when the pane is made, and two buttons (web site, help)
/// that both open the vendor's web site in the user's browser.
///
/// Thread contract: main thread only.
class PreferencesAboutView : public PreferencesPane {
public:
    /// The vendor's web site, a build setting.
    static QString websiteAddress();

    /// `parentWindow` is the preferences window; the pane has no sheets, so it keeps none.
    static std::unique_ptr<PreferencesAboutView> createViewWithParentWindow(QWidget* parentWindow);
    PreferencesAboutView();
    ~PreferencesAboutView() override;

    QWidget* view() override { return m_view; }

    /// The version label's text: each "%s" of `laidOutText` takes, in order, `version` and then
    /// `build`; further placeholders stay as they are.
    static QString versionLabelText(const QString& laidOutText, const QString& version,
                                    const QString& build);

    // Button actions.
    void showWebsite();
    void showHelp();

private:
    void updateView();

    QPointer<QWidget> m_view; // owned by the preferences window once shown
    QPointer<QLabel> m_versionNumberField;
    QPointer<QLabel> m_aboutClientNameField;
    QPointer<QLabel> m_aboutText;
};
