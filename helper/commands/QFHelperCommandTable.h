/** @brief The helper's command table: every command it knows with the content keys it requires. */
#pragma once

#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

/// Constant and read-only; safe from any thread.
class QFHelperCommandTable {
public:
    /// The kind a content value must have. Integers and booleans are numbers; nothing is converted
    /// and a null value never passes.
    enum class Kind { String, Number, Array, Dictionary };

    /// What the helper does with a valid command. Each entry says it here, so a name lives in one
    /// place: the service registers a handler for exactly the `Handled` entries, and a test
    /// checks both directions.
    enum class Handling {
        Handled,               ///< a handler of the service answers it
        AcceptedWithoutAction, ///< answered {"status": "OK"}, nothing is changed
    };

    struct Entry {
        QString command;
        std::vector<std::pair<QString, Kind>> requiredKeys;
        Handling handling = Handling::Handled;
    };

    /// All entries, in table order.
    static const std::vector<Entry>& entries();
    /// The entry of `command` (exact, case-sensitive), or null.
    static const Entry* find(const QString& command);
    /// True when `command` names an entry and `content` holds each required key with its kind.
    /// An entry without required keys accepts any content, an absent one included.
    static bool validate(const QVariant& command, const QVariant& content);
    static bool hasKind(const QVariant& value, Kind kind);
};
