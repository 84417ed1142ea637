/** @brief Which window of another program has the keyboard, as the window system tells it, and
 *  the request that gives one of the application's windows the keyboard for a user's action. */
#pragma once

#include <QByteArray>
#include <QMargins>
#include <QRect>
#include <QString>

#include <optional>

class QWindow;

/// The application knows only its own active window: whether another program has the keyboard,
/// and how the windows lie over each other, is the X server's and the window manager's to tell.
/// Asked when a prompt opens, so that it opens beside that program's window without taking the
/// keyboard from it, and above the window of the application that it would otherwise hide under.
/// Times are the X server's, in milliseconds, as its events carry them.
///
/// Thread contract: main thread only.
namespace DesktopFocus {

/// The frame assumed around a window whose frame is not known yet: a little more than most window
/// managers draw.
inline constexpr QMargins kAssumedFrame(8, 40, 8, 8);

struct OtherWindow {
    QString title;   ///< as the window manager shows it; may be empty
    QRect frame;     ///< on screen, the window manager's frame included
    QMargins border; ///< the frame around the window's own area
    quint32 id = 0;  ///< the X window
    /// When the user last pressed a key or a button in it, as its program tells the window
    /// manager (`_NET_WM_USER_TIME`); 0 when it does not.
    quint32 userTime = 0;
};

/// The window of another program that has the keyboard, when it is one the user works in; none
/// when one of the application's own windows has it, when nothing has it or a window that nobody
/// works in (the desktop's background, a panel, the window manager's own, a window already gone),
/// or on a platform that does not tell (offscreen, a compositor that keeps it to itself).
std::optional<OtherWindow> otherProgramWindow();

/// The application's own window that the window manager stacks highest among its windows on
/// screen; null when it has none there, or on a platform that does not tell.
QWindow* frontmostOwnWindow();

/// Asks the window manager to give `window` (on screen, or just shown) the keyboard for the user's
/// action at `userTime`, as the desktop's focus-stealing prevention expects: the window carries
/// that time as its `_NET_WM_USER_TIME`, and a manager that compares it with the user's last
/// action in the window with the keyboard refuses when that came later. Elsewhere than on X11,
/// the platform's own activation.
void activateForUserAction(QWindow& window, quint32 userTime);

/// Whether the native event `message` of type `eventType`, as Qt hands a window its events, tells
/// that the X window `window` is gone: another program destroyed it (as some tools close a window)
/// without the window manager's asking the application to close it. False elsewhere than on X11.
bool isDestroyOf(const QByteArray& eventType, const void* message, quintptr window);

} // namespace DesktopFocus
