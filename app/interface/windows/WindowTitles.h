/** @brief Window titles that name outside things, shown in full where the screen has room. */
#pragma once

#include <QString>

class QFontMetrics;
class QSpacerItem;
class QWidget;

/// Thread contract: main thread only.
class WindowTitles {
public:
    WindowTitles() = delete;

    /// Titles `window` with `title` as written (outside text: a connection's or a server's name)
    /// and widens `strut`, an item of the window's layout that spans its width, so that the window
    /// is at least as wide as its title bar needs to show the title in full. A strut (rather than
    /// a minimum width) holds also in a layout that fixes the window's size. A title too long for
    /// the screen loses characters from its middle, where a name is least told apart, so that the
    /// window and its frame fit the screen's width.
    static void setTitle(QWidget& window, QSpacerItem& strut, const QString& title);
    /// The width a window needs for its title bar to show `title` in full: the title as the
    /// desktop shows it (followed by the application's display name when it differs from it), in
    /// the bold face window managers give titles, beside the frame's icon and buttons.
    static int widthFor(const QString& title);
    /// `text` as wide as `width` at most in `metrics`: characters go from its middle, where a
    /// name is least told apart (its start and its end stay), and an ellipsis takes their place.
    static QString shortened(const QString& text, const QFontMetrics& metrics, int width);
    /// A menu item's text (a connection's or a folder's name in the tray menu) shortened so that
    /// its menu is no wider than half the screen: a submenu has room beside its menu.
    static QString forMenuItem(const QString& text);
};
