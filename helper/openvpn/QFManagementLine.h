/** @brief The pure parsers of the OpenVPN program's management lines: decoding, the private
 *  notifications and their arguments. */
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

/// Class operations only; callable from any thread. Everything here takes the program's bytes as
/// untrusted input and never fails: what cannot be read gives an empty or absent value.
class QFManagementLine {
public:
    QFManagementLine() = delete;

    /// The private notifications the helper answers, in the order they are matched.
    enum class Kind {
        Execute,
        ExecuteEnvironment,
        OpenTun,
        CloseTun,
        OpenSocketFilter,
        CloseSocketFilter,
        Other
    };

    /// One raw line (without or with its line feed) as text: malformed UTF-8 and zero bytes
    /// become replacement characters, so a bad byte never ends the conversation; white space and
    /// line ends are trimmed from both sides.
    static QString decode(const QByteArray& raw);
    /// The notification a trimmed line carries and the text after its prefix.
    static std::pair<Kind, QString> classify(const QString& line);

    /// ">OPENTUN:" arguments: a device type of lower-case letters (possibly empty) and a unit;
    /// a missing unit, or one of 100 or more, is -1 (any unit).
    struct OpenTun {
        QString type;
        int unit = -1;
    };
    static OpenTun parseOpenTun(const QString& rest);
    /// ">EXECUTE:" arguments split like a configuration line: the program, then its arguments;
    /// empty when there is no token.
    static QStringList parseExecute(const QString& rest);
    /// "EXECUTE-ENV:" arguments: NAME and value of the first token "NAME=value"; none when
    /// there is no token, no "=", or an empty name.
    static std::optional<std::pair<QString, QString>> parseExecuteEnvironment(const QString& rest);
    /// The environment a root script gets from what the program sent: variables that steer the
    /// dynamic loader (LD_*) are dropped and PATH is fixed, so a configuration cannot make a root
    /// program load its library or pick its programs.
    static QMap<QString, QString> scriptEnvironment(const QMap<QString, QString>& sent);
};
