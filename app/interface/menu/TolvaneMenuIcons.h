/** @brief The status item's icon set and the state and folder images of the menus. */
#pragma once

#include <QList>
#include <QPixmap>
#include <QString>

/// A set is a folder "<set name>.TolvaneMenuIcons" in the resources' "Menu Icons" folder holding
/// the animation frames "0.png" … "19.png" (consecutive from 0) and "open.png", "closed.png"
/// and "suspend.png". The user setting `MenuBarIcons` names the set; a set that is missing falls
/// back to "Default". Every set but "Default" is drawn as a template: the tray gets it tinted
/// in the desktop's text colour, for light and dark panels. The state and folder images come
/// from the resources themselves.
///
/// Thread contract: GUI thread only.
class TolvaneMenuIcons {
public:
    static constexpr int kMaximumFrames = 20;
    static const QString kDefaultSet;

    /// Loads the set named by `MenuBarIcons` and the state and folder images.
    void loadMenuIcons();

    const QList<QPixmap>& menuIcons() const { return m_menuIcons; }
    bool isTemplate() const { return m_template; }
    QString setFolder() const { return m_setFolder; }
    const QPixmap& connectedMenuIcon() const { return m_connectedMenuIcon; }
    const QPixmap& disconnectedMenuIcon() const { return m_disconnectedMenuIcon; }
    const QPixmap& suspendedMenuIcon() const { return m_suspendedMenuIcon; }
    const QPixmap& folderMenuIcon() const { return m_folderMenuIcon; }
    const QPixmap& folderMenuIconLarge() const { return m_folderMenuIconLarge; }

    /// "menu_connected", "menu_disconnected" or "menu_connecting" from the resources; a null
    /// image for any other name.
    static QPixmap stateImageForName(const QString& name);
    /// The state image's name for a connection state: connected, disconnected, else connecting.
    static QString stateImageNameForState(qint64 state);

private:
    static QPixmap loadImage(const QString& path, bool asTemplate);

    QList<QPixmap> m_menuIcons;
    bool m_template = false;
    QString m_setFolder;
    QPixmap m_connectedMenuIcon;
    QPixmap m_disconnectedMenuIcon;
    QPixmap m_suspendedMenuIcon;
    QPixmap m_folderMenuIcon;
    QPixmap m_folderMenuIconLarge;
};
