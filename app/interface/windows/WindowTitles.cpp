/** @brief Window titles shown in full, or shortened in the middle to fit the screen. */
#include "app/interface/windows/WindowTitles.h"

#include "app/core/support/OutsideText.h"
#include "app/interface/windows/DesktopFocus.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLayout>
#include <QScreen>
#include <QSpacerItem>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace {

/// What a title bar spends beside its text: the window's icon, three buttons and the padding
/// around them (openbox's default theme spends about 80 pixels; others a little more).
constexpr int kTitleBarDecoration = 112;

/// What a menu spends beside an item's text: its icon column, a submenu's arrow and its margins.
constexpr int kMenuItemDecoration = 96;

/// The face window managers give titles.
QFontMetrics titleMetrics() {
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font);
}

/// What the desktop shows after `title`: " — <application>" when the application's display name
/// differs from it, as the X11 platform of Qt writes it.
QString suffixFor(const QString& title) {
    const QString application = QGuiApplication::applicationDisplayName();
    return application.isEmpty() || title == application ? QString()
                                                         : QStringLiteral(" \u2014 ") + application;
}

/// The widest a window on `window`'s screen may be without its frame, so that the frame fits the
/// screen too.
int widestOnScreen(const QWidget& window) {
    const QScreen* screen = window.screen();
    const QMargins frame = DesktopFocus::kAssumedFrame;
    return screen != nullptr ? screen->availableGeometry().width() - frame.left() - frame.right()
                             : std::numeric_limits<int>::max();
}

} // namespace

void WindowTitles::setTitle(QWidget& window, QSpacerItem& strut, const QString& title) {
    const int widest = widestOnScreen(window);
    QString shown = OutsideText::forDisplay(title);
    if (widthFor(shown) > widest) {
        shown = shortened(shown, titleMetrics(),
                          widest - kTitleBarDecoration -
                              titleMetrics().horizontalAdvance(suffixFor(shown)));
    }
    window.setWindowTitle(OutsideText::forWindowTitle(shown));
    const QMargins margins =
        window.layout() != nullptr ? window.layout()->contentsMargins() : QMargins();
    strut.changeSize(std::min(widthFor(shown), widest) - margins.left() - margins.right(), 0,
                     QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (window.layout() != nullptr) {
        window.layout()->invalidate();
    }
}

int WindowTitles::widthFor(const QString& title) {
    return titleMetrics().horizontalAdvance(title + suffixFor(title)) + kTitleBarDecoration;
}

QString WindowTitles::shortened(const QString& text, const QFontMetrics& metrics, int width) {
    return metrics.horizontalAdvance(text) <= width
               ? text
               : metrics.elidedText(text, Qt::ElideMiddle, width);
}

QString WindowTitles::forMenuItem(const QString& text) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return text;
    }
    return shortened(text, QFontMetrics(QApplication::font("QMenu")),
                     screen->availableGeometry().width() / 2 - kMenuItemDecoration);
}
