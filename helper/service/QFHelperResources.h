/** @brief The property lists embedded in the helper program: its Info.plist and job description. */
#pragma once

#include <QVariantMap>

class QFHelperResources {
public:
    /// The helper's own Info.plist (bundle identifier, name and version).
    static QVariantMap infoPlist();
    /// The helper's launchd-style job description, from which the systemd units are made.
    static QVariantMap jobDescription();
};
