/** @brief Text that comes from outside the program (a server, a profile, a certificate, a
 *  connection's name) made ready for the widgets that would otherwise read signs in it. */
#pragma once

#include <QString>

/// Labels take outside text with `Qt::PlainText`; these are for the places that have no such
/// switch. Thread contract: any thread (pure functions).
class OutsideText {
public:
    OutsideText() = delete;

    /// For a menu item, a tool button or a check box, which read "&" as the mark of a keyboard
    /// shortcut and a tab as the start of one: every "&" doubled, tabs made blanks.
    static QString forMenu(const QString& text);
    /// For a window title, which reads "[*]" as the place of a modified mark: that doubled.
    static QString forWindowTitle(const QString& text);
};
