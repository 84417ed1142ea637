/** @brief Text that comes from outside the program (a server, a profile, a certificate, a
 *  connection's name) made ready for the widgets that would otherwise read signs in it. */
#pragma once

#include <QString>

/// Labels take outside text with `Qt::PlainText`; these are for what that switch does not cover.
/// Thread contract: any thread (pure functions).
class OutsideText {
public:
    OutsideText() = delete;

    /// For any widget: the text reads as written. Its directional embeddings, overrides and
    /// isolates (U+202A-U+202E, U+2066-U+2069) are dropped, since a right-to-left override in a
    /// name would show the name, and the words after it, reversed; a text that holds
    /// right-to-left letters is put in a first-strong isolate (U+2068 ... U+2069), so that it
    /// keeps its own order and leaves the order of the words around it alone.
    static QString forDisplay(const QString& text);
    /// For a label that wraps its lines: `forDisplay`, and a word longer than a line could hold
    /// (a server's one word of hundreds of characters) may break between any two of its
    /// characters, through zero-width spaces; words of a usual length break only between words.
    static QString forWrappingLabel(const QString& text);
    /// For a menu item, a tool button or a check box, which read "&" as the mark of a keyboard
    /// shortcut and a tab as the start of one: `forDisplay`, every "&" doubled, tabs made blanks.
    static QString forMenu(const QString& text);
    /// For a window title, which reads "[*]" as the place of a modified mark: `forDisplay`, and
    /// that doubled.
    static QString forWindowTitle(const QString& text);
};
