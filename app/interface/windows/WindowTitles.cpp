/** @brief Window titles shown in full. */
#include "app/interface/windows/WindowTitles.h"

#include "app/core/support/OutsideText.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLayout>
#include <QSpacerItem>
#include <QWidget>

namespace {

/// What a title bar spends beside its text: the window's icon, three buttons and the padding
/// around them (openbox's default theme spends about 80 pixels; others a little more).
constexpr int kTitleBarDecoration = 112;

} // namespace

void WindowTitles::setTitle(QWidget& window, QSpacerItem& strut, const QString& title) {
    window.setWindowTitle(OutsideText::forWindowTitle(title));
    const QMargins margins =
        window.layout() != nullptr ? window.layout()->contentsMargins() : QMargins();
    strut.changeSize(widthFor(title) - margins.left() - margins.right(), 0, QSizePolicy::Fixed,
                     QSizePolicy::Fixed);
    if (window.layout() != nullptr) {
        window.layout()->invalidate();
    }
}

int WindowTitles::widthFor(const QString& title) {
    const QString application = QGuiApplication::applicationDisplayName();
    // The desktop shows "<title> — <application>", as the X11 platform of Qt writes it.
    const QString shown = application.isEmpty() || title == application
                              ? title
                              : title + QStringLiteral(" \u2014 ") + application;
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(shown) + kTitleBarDecoration;
}
