/** @brief Outside text made ready for menus and window titles. */
#include "app/interface/windows/OutsideText.h"

QString OutsideText::forMenu(const QString& text) {
    QString shown = text;
    shown.replace(QLatin1Char('&'), QLatin1String("&&"));
    shown.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return shown;
}

QString OutsideText::forWindowTitle(const QString& text) {
    QString shown = text;
    return shown.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}
