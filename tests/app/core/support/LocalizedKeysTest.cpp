// Every key the application's code looks up in its string table is in the table the build ships:
// a key the table lacks shows the key itself, which for the upper-case keys ("AUTHFAILED") means
// a raw key on screen. The keys are found by reading the sources: the literals given to the table's
// look-ups, to the small functions that pass their first parameter on to a look-up, and to the
// variables such a look-up is given.
#include "framework/core/propertylists/QFPropertyList.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

struct Source {
    QString path;
    QString text;
};

struct FoundKey {
    QString key;
    QString where; ///< file:line
};

QList<Source> applicationSources() {
    QList<Source> sources;
    const QString root = QStringLiteral(PATHMOOR_SOURCE_DIR) + QStringLiteral("/app");
    QDirIterator files(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            sources.append(
                {file.fileName().mid(root.size() + 1), QString::fromUtf8(file.readAll())});
        }
    }
    return sources;
}

/// The index just past the bracket that closes the one at `open` (strings skipped).
qsizetype closingBracket(const QString& text, qsizetype open) {
    const QChar opening = text.at(open);
    const QChar closing = opening == u'(' ? u')' : u'}';
    int depth = 0;
    for (qsizetype i = open; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'"') {
            for (++i; i < text.size() && text.at(i) != u'"'; ++i) {
                if (text.at(i) == u'\\') {
                    ++i;
                }
            }
        } else if (c == opening) {
            ++depth;
        } else if (c == closing && --depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

/// The first argument of the call whose opening bracket is at `open`.
QString firstArgument(const QString& text, qsizetype open) {
    int depth = 0;
    const qsizetype end = closingBracket(text, open) - 1;
    for (qsizetype i = open + 1; i < end; ++i) {
        const QChar c = text.at(i);
        if (c == u'"') {
            for (++i; i < end && text.at(i) != u'"'; ++i) {
                if (text.at(i) == u'\\') {
                    ++i;
                }
            }
        } else if (c == u'(' || c == u'{' || c == u'[') {
            ++depth;
        } else if (c == u')' || c == u'}' || c == u']') {
            --depth;
        } else if (c == u',' && depth == 0) {
            return text.mid(open + 1, i - open - 1);
        }
    }
    return text.mid(open + 1, end - open - 1);
}

/// The string literals of an expression; adjacent literals are joined as the compiler joins them.
QStringList literals(const QString& expression) {
    QStringList found;
    bool joining = false;
    for (qsizetype i = 0; i < expression.size(); ++i) {
        const QChar c = expression.at(i);
        if (c.isSpace()) {
            continue;
        }
        if (c != u'"') {
            joining = false;
            continue;
        }
        QString value;
        for (++i; i < expression.size() && expression.at(i) != u'"'; ++i) {
            if (expression.at(i) == u'\\' && i + 1 < expression.size()) {
                const QChar escaped = expression.at(++i);
                value += escaped == u'n' ? QChar(u'\n') : escaped == u't' ? QChar(u'\t') : escaped;
            } else {
                value += expression.at(i);
            }
        }
        if (joining) {
            found.last() += value;
        } else {
            found.append(value);
        }
        joining = true;
    }
    return found;
}

qsizetype lineOf(const QString& text, qsizetype index) {
    return text.left(index).count(u'\n') + 1;
}

/// Functions of this file that hand their first parameter to the table as the key.
QSet<QString> lookupWrappers(const QString& text) {
    static const QRegularExpression definition(QStringLiteral(
        R"(\b(\w+)\s*\(\s*(?:const\s+)?(?:char\s*(?:const\s*)?\*|QString\s*&?)\s*(\w+)\s*[,)][^;{]*\{)"));
    QSet<QString> wrappers;
    for (auto it = definition.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const qsizetype bodyStart = match.capturedEnd() - 1;
        const QString body = text.mid(bodyStart, closingBracket(text, bodyStart) - bodyStart);
        const QRegularExpression passesOn(
            QStringLiteral(R"(QFLocalizedStrings::\w+\(\s*(?:QString::from\w+\(\s*)?%1\b)")
                .arg(match.captured(2)));
        if (body.contains(passesOn)) {
            wrappers.insert(match.captured(1));
        }
    }
    return wrappers;
}

QList<FoundKey> keysOf(const Source& source) {
    QStringList callees{QStringLiteral(R"(QFLocalizedStrings::\w+)")};
    for (const QString& wrapper : lookupWrappers(source.text)) {
        callees.append(QStringLiteral(R"((?<![\w.>:])%1)").arg(wrapper));
    }
    const QRegularExpression call(QStringLiteral(R"((?:%1)\s*\()").arg(callees.join(u'|')));
    QList<FoundKey> keys;
    const auto add = [&](const QString& expression, qsizetype at) {
        for (const QString& key : literals(expression)) {
            keys.append(
                {key, QStringLiteral("%1:%2").arg(source.path).arg(lineOf(source.text, at))});
        }
    };
    for (auto it = call.globalMatch(source.text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString argument = firstArgument(source.text, match.capturedEnd() - 1).trimmed();
        add(argument, match.capturedStart());
        // A key held in a variable: what the file assigns to it.
        static const QRegularExpression identifier(QStringLiteral(R"(\A\w+\z)"));
        if (identifier.match(argument).hasMatch()) {
            const QRegularExpression assignment(
                QStringLiteral(R"(\b%1\s*=\s*([^;]*);)").arg(argument));
            for (auto each = assignment.globalMatch(source.text); each.hasNext();) {
                const QRegularExpressionMatch assigned = each.next();
                add(assigned.captured(1), assigned.capturedStart());
            }
        }
    }
    return keys;
}

QVariantMap shippedTable() {
    QFile file(QStringLiteral(PATHMOOR_SOURCE_DIR) +
               QStringLiteral("/app/resources/Localizable.plist"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QFResult<QVariant> parsed = QFPropertyList::parse(file.readAll());
    return parsed.ok() ? parsed.value().toMap() : QVariantMap();
}

TEST(LocalizedKeysTest, EveryKeyTheCodeLooksUpIsInTheShippedTable) {
    const QVariantMap table = shippedTable();
    ASSERT_FALSE(table.isEmpty()) << "the table parses";
    QList<FoundKey> found;
    for (const Source& source : applicationSources()) {
        found += keysOf(source);
    }
    // The scan reaches the look-ups it is meant for: through the table itself, a wrapper, and a
    // variable set apart from the call.
    QSet<QString> seen;
    for (const FoundKey& each : found) {
        seen.insert(each.key);
    }
    for (const char* reached : {"SAVEFAIL", "Tolvane Helper Tool Installation",
                                "AUTHFAILEDKEYCHAIN", "Tolvane Helper Connection Lost"}) {
        EXPECT_TRUE(seen.contains(QString::fromUtf8(reached))) << reached;
    }
    for (const FoundKey& each : found) {
        EXPECT_TRUE(table.contains(each.key))
            << "\"" << each.key.toStdString() << "\" (" << each.where.toStdString() << ")";
    }
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        EXPECT_FALSE(it.value().toString().isEmpty()) << it.key().toStdString() << " has a text";
    }
}

} // namespace
