/** @brief OpenVPN profiles: option tables, inline files, the unsafe-command scan and sanitising. */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

#include <QVariantMap>

/// OpenVPN option lines with OpenVPN's inline files ("<ca>" ... "</ca>") as named blocks.
/// Thread contract: that of the base class.
class QFOpenVPNConfiguration : public QFVPNConfiguration {
public:
    QFOpenVPNConfiguration();

    /// Block names that may appear as inline files.
    const QStringList& knownMultilineCommands() const { return m_knownMultilineCommands; }
    /// Options whose one parameter is a command line that OpenVPN runs.
    const QStringList& openvpnScriptCommands() const { return m_openvpnScriptCommands; }
    /// Options that run programs, write files, open control channels or change the host: OpenVPN
    /// must never read them from a configuration that a client sends, unless the administrator
    /// allows it. The plain list the scan looks for (labelled forms come on top).
    static const QStringList& unsafeOptions();

    /// "--remote" written as on OpenVPN's command line is the option remote.
    QString parseCommand(const QString& token) const override;
    /// OpenVPN reads a line only up to its first NUL character; so does this dialect, so that a
    /// NUL can hide nothing from the scan (and a parameter holding one cannot be written).
    QStringList parseLine(const QString& line) const override;

    /// The options of each "<connection>" block, in file order, as OpenVPN reads them.
    QList<std::shared_ptr<QFOpenVPNConfiguration>> connectionBlocks() const;

    /// `findUnsafeCommandsWithAllowCommands` with nothing allowed.
    QString findUnsafeCommands() const override { return findUnsafeCommandsWithAllowCommands({}); }
    /// The first unsafe option of the configuration as OpenVPN will read the saved file: a name,
    /// a labelled form such as "http-proxy (with authfile)" or "setenv FOO", or, when the
    /// configuration cannot be written at all, "<name> (cannot be written)". Null when safe.
    /// `allowed` exempts names of the plain unsafe-option list only.
    QString findUnsafeCommandsWithAllowCommands(const QStringList& allowed) const;
    /// Rewrites a configuration imported from elsewhere for this client.
    void sanitize() override;

    /// One [host, port, protocol] entry per remote line with a host; none without remote lines.
    std::optional<QList<QStringList>> getServers() const;
    /// The first server entry; none when there is none.
    std::optional<QStringList> getServer() const;
    /// The host of the first server entry; null when there is none.
    QString getServerAddress() const;
    /// Replaces every remote line by the servers that `text` lists (separated by commas, spaces
    /// or tabs; "host", "host:port", "[v6]:port", each optionally ending in ":protocol").
    void setServersWithString(const QString& text, const QString& defaultProtocol,
                              const QString& defaultPort);

    /// The bytes of each file that a file option names (relative to the profile's folder).
    QMap<QString, QByteArray> readReferencedFileData() const override;
    /// The same, as base64 text.
    QMap<QString, QString> readReferencedBase64EncodedFileData() const override;

    /// "tun" or "tap", from the dev option.
    QString getNetworkInterfaceType() const;
    /// {"proxyType", "proxyAuthentication"} from the systemproxy meta command; empty when none.
    QVariantMap getSystemProxy() const;

    /// A script option's command line split into its tokens; other options' plain parameters.
    std::optional<QStringList> getScriptCommand(const QString& name) const;
    /// Sets a script option to the command line made of `parameters`; other options plainly.
    bool setScriptCommand(const QString& name, const QStringList& parameters);

    static constexpr const char* kWebCABundleStart = "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START";
    static constexpr const char* kWebCABundleStop = "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP";

protected:
    std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const override {
        return std::make_unique<QFOpenVPNConfiguration>();
    }
    /// "<connection>" blocks hold options; a profile may hold several, kept in order.
    bool isRepeatableMultilineCommand(const QString& name) const override;
    bool isMultilineCommandStart(const QString& line) const override;
    bool isMultilineCommandEnd(const QString& line, const QString& name) const override;
    QString multilineCommandNameForLine(const QString& line) const override;
    QString multilineCommandStartForName(const QString& name) const override;
    QString multilineCommandEndForName(const QString& name) const override;
    /// Strips the "# " that the access-server bundle markers put before each line; only inside a
    /// block those markers opened, so that a tag-delimited block keeps its text exactly.
    QString multilineCommandProcessLine(const QString& line,
                                        const QString& startLine) const override;

private:
    /// Scans `scanned` (a read-back copy), to which "setenv opt" lines add the options they name.
    QString scanOptions(QFOpenVPNConfiguration& scanned, const QStringList& allowed) const;

    QStringList m_knownMultilineCommands;
    QStringList m_openvpnScriptCommands;
};
