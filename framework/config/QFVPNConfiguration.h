/** @brief A connection configuration file: commands, meta commands and named blocks, read and
 * written. */
#pragma once

#include "framework/core/QFError.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>
#include <type_traits>

/// The line-oriented profile format shared by every dialect. One command per line (a name and
/// its parameters); lines that begin with the meta-command prefix ("#tolvane") are settings of the
/// client itself; a dialect may recognise named multi-line blocks. Parameters are always strings.
///
/// Dialects derive from this class, replace its tables in their constructor and override the
/// hooks (`parseCommand`, `parseLine`, the block hooks, `findUnsafeCommands`, `sanitize`).
///
/// Names are checked on the way in: a command or meta-command name must be one the dialect knows,
/// or be non-empty and free of white space, quotes, backslashes and comment characters. A line
/// whose name fails is dropped and an edit with such a name does nothing, because the writer puts
/// names on the line unescaped: such a name would read back as something else (a quoted "up ..."
/// would become the command `up`).
///
/// Thread contract: not thread-safe; one thread creates, uses and drops an object.
class QFVPNConfiguration {
public:
    /// The parameter lists of every line of one name, in file order.
    using Occurrences = QList<QStringList>;
    using CommandMap = QMap<QString, Occurrences>;

    QFVPNConfiguration();
    virtual ~QFVPNConfiguration();

    /// A new, empty configuration of class `T`.
    template <typename T = QFVPNConfiguration> static std::unique_ptr<T> configuration() {
        static_assert(std::is_base_of_v<QFVPNConfiguration, T>);
        return std::make_unique<T>();
    }
    /// A configuration of class `T` bound to `path`, parsed from it when `parse` is true.
    template <typename T = QFVPNConfiguration>
    static std::unique_ptr<T> configurationWithFile(const QString& path, bool parse = true) {
        std::unique_ptr<T> result = configuration<T>();
        result->initWithFile(path, parse);
        return result;
    }
    /// A configuration of class `T` read from `text`, to be saved at `savePath` (may be empty).
    template <typename T = QFVPNConfiguration>
    static std::unique_ptr<T> configurationWithData(const QString& text,
                                                    const QString& savePath = QString()) {
        std::unique_ptr<T> result = configuration<T>();
        result->initWithData(text, savePath);
        return result;
    }

    /// Binds the object to `path` and, when `parse` is true, reads it.
    void initWithFile(const QString& path, bool parse = true);
    /// Binds the object to `savePath` (may be empty) and reads `text`.
    void initWithData(const QString& text, const QString& savePath);

    // Reading and writing.

    /// Reads the file at `filePath` as UTF-8 and adds what it holds. An unreadable or undecodable
    /// file leaves the configuration as it was.
    void parse();
    /// Adds what `text` holds; nothing held is cleared.
    void parseRawData(const QString& text);
    /// The tokens of one line; empty when the line gives none or is longer than `maxLineLength`.
    virtual QStringList parseLine(const QString& line) const;
    /// The command name that a line's first token stands for.
    virtual QString parseCommand(const QString& token) const { return token; }

    /// The whole configuration as file text. Fails, naming the command, when a line would not
    /// read back as written: an empty parameter before a non-empty one (the reader cannot see
    /// empty parameters, so the later ones would move), a line longer than the reader accepts, a
    /// block that holds its own end line. Empty trailing parameters are written as nothing.
    QFResult<QString> generateRawConfigurationData() const;
    /// One parameter list with the file's quoting and escaping.
    QString generateString(const QStringList& parameters) const;
    /// Sets the meta command "protocol" (when the dialect has a protocol word) and writes the
    /// text to `filePath` atomically. On failure the old file stays in place.
    QFStatus save();

    // Queries. A name that occurs several times is read from its last occurrence.

    std::optional<QStringList> getCommand(const QString& name) const;
    std::optional<QStringList> getMetaCommand(const QString& name) const;
    /// The first parameter of the last occurrence; null when absent or without parameters.
    QString getFirstParameterForCommand(const QString& name) const;
    QString getFirstParameterForMetaCommand(const QString& name) const;
    /// The same, with "" in place of null.
    QString getFirstParameterForCommandAsString(const QString& name) const;
    QString getFirstParameterForMetaCommandAsString(const QString& name) const;
    /// Every occurrence (a copy); none when the name is absent.
    std::optional<Occurrences> getCommands(const QString& name) const;
    std::optional<Occurrences> getMetaCommands(const QString& name) const;
    bool commandExists(const QString& name) const;
    bool metaCommandExists(const QString& name) const;
    /// The parameters of the last "name" meta command joined by spaces; null when absent.
    QString displayName() const;
    /// The dialect's protocol word; null for the base class.
    QString protocol() const { return m_protocol; }

    QString getFilePath() const { return m_filePath; }
    void setFilePath(const QString& path) { m_filePath = path; }
    /// The folder of `filePath`; null when there is no path.
    QString getSavePathParentDirectory() const;
    /// The name of that folder, which is the connection's identifier; null when there is no path.
    QString getConnectionID() const;

    const QStringList& knownCommands() const { return m_knownCommands; }
    const QStringList& knownMetaCommands() const { return m_knownMetaCommands; }

    // Edits.

    /// The one editing operation: appends an occurrence (`append` and the name is held) or makes
    /// it the name's only one. Does nothing for a name that is not accepted (see the class note,
    /// and unknown names when `allowUnknownCommands` is off); returns whether it stored.
    bool setCommand(const QString& name, const QStringList& parameters, bool append,
                    bool isMetaCommand);
    bool setCommand(const QString& name) { return setCommand(name, {}, false, false); }
    bool setCommand(const QString& name, const QStringList& parameters) {
        return setCommand(name, parameters, false, false);
    }
    bool addCommand(const QString& name, const QStringList& parameters) {
        return setCommand(name, parameters, true, false);
    }
    bool setMetaCommand(const QString& name) { return setCommand(name, {}, false, true); }
    bool setMetaCommand(const QString& name, const QStringList& parameters) {
        return setCommand(name, parameters, false, true);
    }
    bool addMetaCommand(const QString& name, const QStringList& parameters) {
        return setCommand(name, parameters, true, true);
    }
    /// Parameters from values of any kind: strings unchanged, numbers as decimal text, booleans
    /// as "1" or "0", anything else as its text.
    static QStringList parametersFromValues(const QVariantList& values);

    void removeCommand(const QString& name);
    void removeMetaCommand(const QString& name);

    // Blocks.

    /// The text of the block `name`; for a block the dialect lets repeat, the first one.
    QString getMultilineCommand(const QString& name) const;
    /// Every block of a name the dialect lets repeat, in file order.
    QStringList getRepeatedMultilineCommands(const QString& name) const;
    /// The block map; none until a block was read or set.
    std::optional<QMap<QString, QString>> getMultilineCommands() const {
        return m_multilineCommands;
    }
    /// Stores `text` (CR LF turned into LF) under `name`. Refused when the dialect would not read
    /// the block back: its start line would not name it, or a line of the text would end it.
    QFStatus setMultilineCommand(const QString& name, const QString& text);
    void removeMultilineCommand(const QString& name);
    void removeAllMultilineCommands() {
        m_multilineCommands.reset();
        m_repeatedBlocks.clear();
    }
    bool multilineCommandExists(const QString& name) const;

    // Names outside the dialect's tables.

    std::optional<CommandMap> getUnknownCommands() const;
    std::optional<CommandMap> getUnknownMetaCommands() const;
    QString getUnknownCommandsAsString() const;
    QString getUnknownMetaCommandsAsString() const;
    void removeUnknownCommands();
    void removeUnknownMetaCommands();

    // Dialect operations; the base has no unsafe names and changes nothing.

    /// The first unsafe command as a name or labelled form; null when the configuration is safe.
    virtual QString findUnsafeCommands() const { return QString(); }
    virtual void sanitize() {}
    virtual QMap<QString, QByteArray> readReferencedFileData() const { return {}; }
    virtual QMap<QString, QString> readReferencedBase64EncodedFileData() const { return {}; }

protected:
    QFVPNConfiguration(const QFVPNConfiguration&) = default;
    QFVPNConfiguration& operator=(const QFVPNConfiguration&) = default;

    /// A new, empty object of the same class, for scans that read the generated text back.
    virtual std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const {
        return std::make_unique<QFVPNConfiguration>();
    }
    /// This configuration as the program that reads the saved file will see it: a new object of
    /// the same class parsed from the generated text. Fails when the text cannot be generated;
    /// `failedName` then receives the command that could not be written.
    QFResult<std::unique_ptr<QFVPNConfiguration>> reparsedCopy(QString* failedName) const;
    /// The first of `names` that occurs as a command (compared as `sensitivity` says); null
    /// when none does.
    QString firstPresentCommand(const QStringList& names,
                                Qt::CaseSensitivity sensitivity = Qt::CaseSensitive) const;
    /// The same, asked of `reparsedCopy` without regard to case: the options the reading program
    /// will see, however it compares their names ("Script" is caught like "script"). When the
    /// configuration cannot be written, "<name> (cannot be written)".
    QString firstPresentCommandAsWritten(const QStringList& names) const;

    // Block hooks (the base recognises no blocks). `startLine` is the raw line that opened the
    // block, so that a dialect can treat lines differently by how their block began.
    virtual bool isMultilineCommandStart(const QString& /*line*/) const { return false; }
    virtual bool isMultilineCommandEnd(const QString& /*line*/, const QString& /*name*/) const {
        return false;
    }
    virtual QString multilineCommandNameForLine(const QString& /*line*/) const { return {}; }
    virtual QString multilineCommandStartForName(const QString& /*name*/) const { return {}; }
    virtual QString multilineCommandEndForName(const QString& /*name*/) const { return {}; }
    /// Blocks of this name may occur several times; each is kept, in order, and written back.
    virtual bool isRepeatableMultilineCommand(const QString& /*name*/) const { return false; }
    virtual QString multilineCommandProcessLine(const QString& line,
                                                const QString& /*startLine*/) const {
        return line;
    }

    /// Whether `name` may be stored (see the class note).
    bool isAcceptableName(const QString& name, bool isMetaCommand) const;

    // Fields; dialects set the tables in their constructors.
    QString m_filePath;
    QString m_protocol;
    QStringList m_knownCommands;
    QStringList m_knownMetaCommands;
    QString m_metaCommandPrefix;
    QString m_commentSet;
    QString m_quoteSet;
    QChar m_primaryQuoteCharacter;
    int m_maxLineLength = 1024;
    /// The longest line, in UTF-8 bytes, that the program reading the saved file takes in one
    /// piece, outside blocks and inside them; 0: no limit. A longer line would be read as two,
    /// the second one seen by that program and not by the scans (a block ended early by its
    /// closing tag, an option behind a comment), so the writer refuses it.
    int m_maxWrittenLineBytes = 0;
    int m_maxWrittenBlockLineBytes = 0;
    bool m_allowUnknownCommands = true;
    bool m_parseMultilineCommands = false;

private:
    /// Names in the order they were first stored (the order of unknown names when written).
    struct CommandTable {
        QStringList order;
        QHash<QString, Occurrences> occurrences;
    };

    CommandTable& table(bool isMetaCommand) { return isMetaCommand ? m_metaCommands : m_commands; }
    const CommandTable& table(bool isMetaCommand) const {
        return isMetaCommand ? m_metaCommands : m_commands;
    }
    void removeName(CommandTable& target, const QString& name);
    std::optional<CommandMap> unknownNames(bool isMetaCommand) const;
    QString unknownNamesAsString(bool isMetaCommand) const;
    /// Checks that the line written for one occurrence reads back as that occurrence.
    std::optional<QString> lineProblem(const QString& name, const QStringList& parameters,
                                       const QString& line, bool isMetaCommand) const;
    std::optional<QString> blockProblem(const QString& name, const QString& text) const;
    QFResult<QString> generate(QString* failedName) const;

    CommandTable m_commands;
    CommandTable m_metaCommands;
    std::optional<QMap<QString, QString>> m_multilineCommands;
    /// Blocks of repeatable names (name, text), in file order; written after the others.
    QList<std::pair<QString, QString>> m_repeatedBlocks;
};
