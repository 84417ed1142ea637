/*
 * Loads the tray's icon set chosen in the user settings, with the folder and state images beside
 * it. loadMenuIcons settles on a folder, then passes each image of the set through loadImage,
 * which recolours it when the set is a template; the results stay in the members until the next
 * load. The two state image functions work without any loaded set.
 */
#include "app/interface/menu/TolvaneMenuIcons.h"

#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPalette>

const QString TolvaneMenuIcons::kDefaultSet = QStringLiteral("Default");

namespace {

const QString kSetSuffix = QStringLiteral(".TolvaneMenuIcons");

QString setFolderFor(const QString& name) {
    return QFUtilities::menuIconsDirectory() + QLatin1Char('/') + name + kSetSuffix;
}

} // namespace

QPixmap TolvaneMenuIcons::loadImage(const QString& path, bool asTemplate) {
    QPixmap image(path);
    if (image.isNull() || !asTemplate) {
        return image;
    }
    // A template keeps only its shape: painted in the panel's text colour.
    const QColor tint = QApplication::palette().color(QPalette::WindowText);
    QPainter painter(&image);
    // SourceIn keeps the image's transparency and replaces its colours, so a half-transparent
    // black pixel becomes half-transparent text colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    return image;
}

void TolvaneMenuIcons::loadMenuIcons() {
    const QString name =
        QFPreferences::userPreferences()->stringForKey(QStringLiteral("MenuBarIcons"));
    QString folder = setFolderFor(name);
    bool asTemplate = name != kDefaultSet;
    // An empty name would otherwise look for a folder consisting of the suffix alone; the fallback
    // also clears the template flag, which was computed from the name that failed.
    if (name.isEmpty() || !QFileInfo(folder).isDir()) {
        folder = setFolderFor(kDefaultSet);
        asTemplate = false;
    }
    m_setFolder = folder;
    m_template = asTemplate;
    m_menuIcons.clear();
    for (int frame = 0; frame < kMaximumFrames; ++frame) {
        const QPixmap image = loadImage(folder + QStringLiteral("/%1.png").arg(frame), asTemplate);
        // The first gap ends the animation: with 0.png, 1.png and 3.png present, two frames are
        // loaded.
        if (image.isNull()) {
            break;
        }
        m_menuIcons.append(image);
    }
    m_connectedMenuIcon = loadImage(folder + QStringLiteral("/open.png"), asTemplate);
    m_disconnectedMenuIcon = loadImage(folder + QStringLiteral("/closed.png"), asTemplate);
    m_suspendedMenuIcon = loadImage(folder + QStringLiteral("/suspend.png"), asTemplate);
    const QString resources = QFUtilities::resourceDirectory();
    m_folderMenuIcon = QPixmap(resources + QStringLiteral("/menu_folder.png"));
    m_folderMenuIconLarge = QPixmap(resources + QStringLiteral("/menu_folder_large.png"));
}

QPixmap TolvaneMenuIcons::stateImageForName(const QString& name) {
    if (name != QStringLiteral("menu_connected") && name != QStringLiteral("menu_disconnected") &&
        name != QStringLiteral("menu_connecting")) {
        return {};
    }
    return QPixmap(QFUtilities::resourceDirectory() + QLatin1Char('/') + name +
                   QStringLiteral(".png"));
}

QString TolvaneMenuIcons::stateImageNameForState(qint64 state) {
    switch (state) {
    case VPNGUIConnection::Connected:
        return QStringLiteral("menu_connected");
    case VPNGUIConnection::Disconnected:
        return QStringLiteral("menu_disconnected");
    // Every other state, disconnecting included, shares the connecting image.
    default:
        return QStringLiteral("menu_connecting");
    }
}
