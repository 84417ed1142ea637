/** @brief Outside text made ready for menus, window titles and every other widget. */
#include "app/core/support/OutsideText.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace {

constexpr char16_t kFirstStrongIsolate = u'\u2068';
constexpr char16_t kPopDirectionalIsolate = u'\u2069';
constexpr char16_t kZeroWidthSpace = u'\u200B';
/// Longer words (in characters as the reader counts them) may break anywhere: half of the
/// 80 characters a wrapping label takes for its width.
constexpr qsizetype kLongestUnbrokenWord = 40;

/// The explicit directional formatting characters: embeddings, overrides, isolates and their
/// ends. The implicit marks (U+200E, U+200F, U+061C) only weigh in like letters and are kept.
bool isDirectionalControl(QChar character) {
    const char16_t code = character.unicode();
    return (code >= u'\u202A' && code <= u'\u202E') || (code >= u'\u2066' && code <= u'\u2069');
}

bool holdsRightToLeft(const QString& text) {
    for (const char32_t code : text.toUcs4()) {
        const QChar::Direction direction = QChar::direction(code);
        if (direction == QChar::DirR || direction == QChar::DirAL) {
            return true;
        }
    }
    return false;
}

} // namespace

QString OutsideText::forDisplay(const QString& text) {
    QString shown = text;
    shown.removeIf(isDirectionalControl);
    if (holdsRightToLeft(shown)) {
        shown.prepend(QChar(kFirstStrongIsolate));
        shown.append(QChar(kPopDirectionalIsolate));
    }
    return shown;
}

QString OutsideText::forWrappingLabel(const QString& text) {
    const QString shown = forDisplay(text);
    QString wrapped;
    wrapped.reserve(shown.size());
    // The current word, as the boundaries of its characters: a letter and the marks that combine
    // with it stay together.
    QList<QStringView> word;
    const auto endWord = [&] {
        const bool breakable = word.size() > kLongestUnbrokenWord;
        for (qsizetype index = 0; index < word.size(); ++index) {
            if (breakable && index > 0) {
                wrapped.append(QChar(kZeroWidthSpace));
            }
            wrapped.append(word.at(index));
        }
        word.clear();
    };
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, shown);
    qsizetype start = 0;
    for (qsizetype end = characters.toNextBoundary(); end > start;
         start = end, end = characters.toNextBoundary()) {
        const QStringView character = QStringView(shown).sliced(start, end - start);
        if (character.front().isSpace()) {
            endWord();
            wrapped.append(character);
        } else {
            word.append(character);
        }
    }
    endWord();
    return wrapped;
}

QString OutsideText::forMenu(const QString& text) {
    QString shown = forDisplay(text);
    shown.replace(QLatin1Char('&'), QLatin1String("&&"));
    shown.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return shown;
}

QString OutsideText::forWindowTitle(const QString& text) {
    QString shown = forDisplay(text);
    return shown.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}
