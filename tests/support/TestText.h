/** @brief Short spellings for the texts and files that many tests compare against. */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

/// A source literal as a QString.
inline QString s(const char* text) {
    return QString::fromUtf8(text);
}

/// A command line or list written as one string, split at spaces.
inline QStringList words(const char* text) {
    return s(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

/// The whole content of a file, empty when it cannot be read.
inline QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
