/*
 * Gives the generic configuration class the OpenVPN dialect: option tables, inline blocks between
 * tags, a scan for unsafe options, clean-up of imported profiles, and access to servers, files and
 * scripts. The scan does not look at the object itself but at a copy written out and parsed again,
 * and treats each connection block as a configuration of its own. sanitize rewrites the object in
 * place in an order that matters, because some steps read options that later steps remove. Server
 * lists pass through getServers, which fills in missing ports and protocols.
 */
#include "framework/config/QFOpenVPNConfiguration.h"

#include "framework/config/QFConfigurationText.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// Names accepted by exact match in scanOptions, besides those with the prefixes tested there.
// "opt" can be listed because the option it names has already been added to the scanned commands
// and is checked as such.
const QStringList& allowedEnvironmentNames() {
    // FORWARD_COMPATIBLE is not among them: it makes OpenVPN pass over every option it does not
    // know, like ignore-unknown-option for all of them.
    static const QStringList list = QFConfigurationText::names(
        {"opt", "REMOTE_RANDOM_HOSTNAME", "GENERIC_CONFIG", "PUSH_PEER_INFO", "SERVER_POLL_TIMEOUT",
         "SERVER_LOCKED_UNSUPPORTED", "ALLOW_PASSWORD_SAVE", "CLIENT_CERT", "USERNAME",
         "FRIENDLY_NAME", "SERVER"});
    return list;
}

// Options an imported profile may carry that make no sense, or harm, under this client.
const QStringList& optionsRemovedBySanitize() {
    // Some of these, such as "up", "log" and "management", are also in unsafeOptions, so what the
    // scan reports can depend on whether sanitize ran first.
    static const QStringList list = QFConfigurationText::names({"log",
                                                                "log-append",
                                                                "syslog",
                                                                "user",
                                                                "group",
                                                                "ip-win32",
                                                                "win-sys",
                                                                "up",
                                                                "down",
                                                                "dev-node",
                                                                "dh",
                                                                "show-net-up",
                                                                "cryptoapicert",
                                                                "dhcp-renew",
                                                                "dhcp-release",
                                                                "management",
                                                                "management-client",
                                                                "management-query-passwords",
                                                                "management-query-proxy",
                                                                "management-query-remote",
                                                                "management-forget-disconnect",
                                                                "management-hold",
                                                                "management-signal",
                                                                "management-log-cache",
                                                                "management-up-down",
                                                                "management-client-auth",
                                                                "management-client-pf",
                                                                "management-client-user",
                                                                "management-client-group",
                                                                "chroot",
                                                                "daemon",
                                                                "errors-to-stderr",
                                                                "inetd",
                                                                "suppress-timestamps",
                                                                "status",
                                                                "status-version",
                                                                "tmp-dir",
                                                                "route-method",
                                                                "bind-dev",
                                                                "windows-driver",
                                                                "management-external-key"});
    return list;
}

// The protocols getServers can return. Plain "tcp" is absent because clientProtocol has replaced
// it before the lookup.
const QStringList& serverProtocols() {
    static const QStringList list = QFConfigurationText::names(
        {"udp", "udp4", "udp6", "tcp-client", "tcp4-client", "tcp6-client"});
    return list;
}

// "tcp" is OpenVPN's shorthand for the client side of a TCP connection.
QString clientProtocol(const QString& protocol) {
    // "tcp4" becomes "tcp4-client". Any other text, even an unknown one, is returned unchanged, so
    // callers that need a valid protocol must check the result.
    if (protocol == QStringLiteral("tcp") || protocol == QStringLiteral("tcp4") ||
        protocol == QStringLiteral("tcp6")) {
        return protocol + QStringLiteral("-client");
    }
    return protocol;
}

// Replaces ports outside 1 to 65535 in getServers. setServersWithString holds the same number as
// text, so the two must change together.
constexpr int kDefaultOpenVPNPort = 1194;

// Not part of m_knownMultilineCommands: the methods for inline blocks compare with this name
// directly, because such a block holds options and may occur more than once.
const QString kConnectionBlock = QStringLiteral("connection");

/// `line` up to its first NUL character, where OpenVPN stops reading it.
QString beforeNul(const QString& line) {
    const qsizetype nul = line.indexOf(QChar(u'\0'));
    return nul < 0 ? line : line.left(nul);
}

} // namespace

// Names are written without leading dashes. The scan walks this list in order, so when a profile
// holds several of them the one reported is the first here, not the first in the file.
const QStringList& QFOpenVPNConfiguration::unsafeOptions() {
    static const QStringList list = QFConfigurationText::names({"up",
                                                                "tls-verify",
                                                                "tls-crypt-v2-verify",
                                                                "ipchange",
                                                                "client-connect",
                                                                "route-up",
                                                                "route-pre-down",
                                                                "client-disconnect",
                                                                "down",
                                                                "learn-address",
                                                                "auth-user-pass-verify",
                                                                "genkey",
                                                                "tls-export-cert",
                                                                "replay-persist",
                                                                "writepid",
                                                                "tmp-dir",
                                                                "client-config-dir",
                                                                "ifconfig-pool-persist",
                                                                "plugin",
                                                                "management",
                                                                "status",
                                                                "log-append",
                                                                "log",
                                                                "syslog",
                                                                "daemon",
                                                                "iproute",
                                                                "config",
                                                                "cd",
                                                                "chroot",
                                                                "script-security",
                                                                "port-share",
                                                                "capath",
                                                                "askpass",
                                                                "show-pkcs11-ids",
                                                                "http-proxy-override",
                                                                "memstats",
                                                                "mktun",
                                                                "rmtun",
                                                                "keying-material-exporter",
                                                                "bind-dev",
                                                                "auth-gen-token-secret",
                                                                "providers",
                                                                "ignore-unknown-option"});
    return list;
}

QFOpenVPNConfiguration::QFOpenVPNConfiguration() {
    m_protocol = QStringLiteral("openvpn");
    m_parseMultilineCommands = true;
    // OpenVPN 2.6 reads option lines with fgets into 257 bytes and rejects a line that fills it,
    // and inline-file lines into 256 bytes: 254 bytes and the line feed always fit either way.
    m_maxWrittenLineBytes = 254;
    m_maxWrittenBlockLineBytes = 254;
    m_knownCommands = QFConfigurationText::names({"route-gateway",
                                                  "remote",
                                                  "max-routes",
                                                  "http-proxy",
                                                  "socks-proxy",
                                                  "nobind",
                                                  "dev",
                                                  "redirect-gateway",
                                                  "tun-mtu",
                                                  "fragment",
                                                  "shaper",
                                                  "inactive",
                                                  "ping",
                                                  "ping-restart",
                                                  "persist-tun",
                                                  "persist-key",
                                                  "persist-local-ip",
                                                  "persist-remote-ip",
                                                  "compress",
                                                  "pull",
                                                  "auth-user-pass",
                                                  "secret",
                                                  "tls-client",
                                                  "ca",
                                                  "cert",
                                                  "key",
                                                  "pkcs12",
                                                  "pkcs11-id",
                                                  "pkcs11-id-management",
                                                  "pkcs11-providers",
                                                  "remote-cert-tls",
                                                  "route",
                                                  "route-ipv6",
                                                  "tls-auth",
                                                  "tls-crypt",
                                                  "tls-crypt-v2",
                                                  "dhcp-option",
                                                  "socks-proxy-timeout"});
    m_knownMetaCommands = QFConfigurationText::names(
        {"name", "protocol", "startonopen", "obfuscation", "usepeerdns", "dns", "ipv6", "dnsserver",
         "dnsdomain", "autoreconnect", "dhcp", "preconnectscript", "connectedscript",
         "disconnectedscript", "systemproxy", "obfuscationkey"});
    // A tag line starts a block only for these names and for "connection". Other tags stay
    // ordinary lines, and scanOptions reports them when they stand alone on a line.
    m_knownMultilineCommands = QFConfigurationText::names(
        {"ca", "cert", "key", "tls-auth", "secret", "pkcs12", "crl-verify", "extra-certs",
         "tls-crypt", "tls-crypt-v2", "dh", "auth-user-pass", "http-proxy-user-pass", "web-ca"});
    // Options whose value is a whole command line in one parameter. getScriptCommand and
    // setScriptCommand unpack and pack them, and sanitize keeps script-security only while one of
    // them is present.
    m_openvpnScriptCommands = QFConfigurationText::names(
        {"ipchange", "up", "down", "route-up", "route-pre-down", "auth-user-pass-verify",
         "client-connect", "client-disconnect", "learn-address", "tls-verify"});
}

// Makes "--remote" and "remote" the same command, so the name tables need only one spelling. "--"
// alone is too short and stays, as does a token with four or more dashes; "---x" becomes "-x".
QString QFOpenVPNConfiguration::parseCommand(const QString& token) const {
    if (token.size() >= 3 && token.startsWith(QStringLiteral("--")) &&
        !token.startsWith(QStringLiteral("----"))) {
        return token.mid(2);
    }
    return token;
}

// The cut comes before tokenising, so text behind a NUL can neither add parameters nor change how
// the line is split.
QStringList QFOpenVPNConfiguration::parseLine(const QString& line) const {
    return QFVPNConfiguration::parseLine(beforeNul(line));
}

// Parses the text of each block into a configuration of its own, in the order the base class
// returns them. The results are separate objects: changing one leaves this configuration as it
// was.
QList<std::shared_ptr<QFOpenVPNConfiguration>> QFOpenVPNConfiguration::connectionBlocks() const {
    QList<std::shared_ptr<QFOpenVPNConfiguration>> blocks;
    for (const QString& text : getRepeatedMultilineCommands(kConnectionBlock)) {
        auto block = std::make_shared<QFOpenVPNConfiguration>();
        block->parseRawData(text);
        blocks.append(block);
    }
    return blocks;
}

// ---------------------------------------------------------------------------------------------
// Inline blocks

bool QFOpenVPNConfiguration::isRepeatableMultilineCommand(const QString& name) const {
    // A profile may list several connection blocks as alternatives, and connectionBlocks needs
    // every one of them.
    return name == kConnectionBlock;
}

bool QFOpenVPNConfiguration::isMultilineCommandStart(const QString& line) const {
    const QString trimmed = beforeNul(line).trimmed();
    // The marker line is accepted as it stands, without the test for brackets and a known name
    // that follows.
    if (trimmed == QLatin1String(kWebCABundleStart)) {
        return true;
    }
    const QString name = multilineCommandNameForLine(line);
    // Both brackets must be tested here, because the name lookup merely strips them: the plain
    // option line "ca" also yields the name "ca" but starts no block.
    return trimmed.startsWith(QLatin1Char('<')) && trimmed.endsWith(QLatin1Char('>')) &&
           (m_knownMultilineCommands.contains(name) || name == kConnectionBlock);
}

bool QFOpenVPNConfiguration::isMultilineCommandEnd(const QString& line, const QString& name) const {
    const QString trimmed = beforeNul(line).trimmed();
    // OpenVPN ends an inline file at any line that begins with the closing tag ("</ca> # x",
    // "</ca>x"): ending it here too keeps the scan from reading later options as file content.
    return trimmed.startsWith(QStringLiteral("</%1>").arg(name)) ||
           trimmed == QLatin1String(kWebCABundleStop);
}

// Strips angle brackets from both ends: "<tls-auth>" gives "tls-auth". A closing tag keeps its
// slash, so "</ca>" gives "/ca", and a line of brackets alone gives an empty name. It does not
// check that the line is a tag; isMultilineCommandStart does.
QString QFOpenVPNConfiguration::multilineCommandNameForLine(const QString& line) const {
    const QString trimmed = beforeNul(line).trimmed();
    if (trimmed == QLatin1String(kWebCABundleStart)) {
        // The marker form and a "<web-ca>" block share one name, so both are found under the same
        // command.
        return QStringLiteral("web-ca");
    }
    auto isTagCharacter = [](QChar c) { return c == QLatin1Char('<') || c == QLatin1Char('>'); };
    qsizetype begin = 0;
    qsizetype end = trimmed.size();
    while (begin < end && isTagCharacter(trimmed.at(begin))) {
        ++begin;
    }
    while (end > begin && isTagCharacter(trimmed.at(end - 1))) {
        --end;
    }
    return trimmed.mid(begin, end - begin);
}

QString QFOpenVPNConfiguration::multilineCommandStartForName(const QString& name) const {
    return QStringLiteral("<%1>").arg(name);
}

QString QFOpenVPNConfiguration::multilineCommandEndForName(const QString& name) const {
    return QStringLiteral("</%1>").arg(name);
}

QString QFOpenVPNConfiguration::multilineCommandProcessLine(const QString& line,
                                                            const QString& startLine) const {
    // What follows a NUL never reaches OpenVPN, so it is not kept either.
    const QString read = beforeNul(line);
    // Decided by the start line and not by the block's name, since a "<web-ca>" block has the same
    // name but its lines carry no prefix. After the marker "# abc" is kept as "abc"; a line
    // without the prefix is kept whole.
    if (beforeNul(startLine).trimmed() == QLatin1String(kWebCABundleStart) &&
        read.startsWith(QStringLiteral("# "))) {
        return read.mid(2);
    }
    return read;
}

// ---------------------------------------------------------------------------------------------
// Unsafe-command scan

QString
QFOpenVPNConfiguration::findUnsafeCommandsWithAllowCommands(const QStringList& allowed) const {
    // Scan what OpenVPN will read: the text this object writes, read back. Whatever does not
    // survive writing cannot reach OpenVPN, and whatever does is seen exactly as OpenVPN sees it.
    QString failedName;
    // A configuration that cannot be written or read back is reported as a finding, with the name
    // of the command that failed. A null result therefore means that the scan really took place.
    QFResult<std::unique_ptr<QFVPNConfiguration>> copy = reparsedCopy(&failedName);
    if (!copy) {
        return QStringLiteral("%1 (cannot be written)").arg(failedName);
    }
    // The cast requires reparsedCopy to return an object of this same class. Working on the copy
    // also lets scanOptions add commands while this method stays const.
    auto& scanned = static_cast<QFOpenVPNConfiguration&>(*copy.value());
    const QString found = scanOptions(scanned, allowed);
    // Null, and not merely empty, stands for nothing found; scanOptions follows the same rule.
    if (!found.isNull()) {
        return found;
    }
    // OpenVPN reads the options of "<connection>" blocks too (a proxy with an authentication
    // file among them), so each block is scanned like the configuration itself.
    for (const auto& block : scanned.connectionBlocks()) {
        const QString inBlock = scanOptions(*block, allowed);
        if (!inBlock.isNull()) {
            return inBlock;
        }
    }
    return QString();
}

// Returns a description of the first finding, or null. It modifies `scanned`: options named by
// "setenv opt" are added as commands, which must happen before the name list and the parameter
// checks run. `allowed` exempts names from the list of unsafe options only; the checks on
// parameters apply regardless.
QString QFOpenVPNConfiguration::scanOptions(QFOpenVPNConfiguration& scanned,
                                            const QStringList& allowed) const {
    // OpenVPN takes any line of one token between "<" and ">" for the start of an inline file
    // and reads every line up to its closing tag as that file: lines this dialect reads as
    // options or as the start of another block. Only the blocks it knows are read alike.
    if (const auto unknown = scanned.getUnknownCommands()) {
        for (auto it = unknown->cbegin(); it != unknown->cend(); ++it) {
            const QString& name = it.key();
            const bool tag = name.size() >= 2 && name.startsWith(QLatin1Char('<')) &&
                             name.endsWith(QLatin1Char('>'));
            for (const QStringList& parameters : it.value()) {
                // Only a tag alone on its line can open an inline file, so an occurrence with
                // parameters is passed over here.
                if (tag && parameters.isEmpty()) {
                    return QStringLiteral("%1 (unknown inline block)").arg(name);
                }
            }
        }
    }
    // "setenv opt NAME ..." makes OpenVPN run NAME as an option it may ignore; scan it as one.
    if (const auto settings = scanned.getCommands(QStringLiteral("setenv"))) {
        for (const QStringList& parameters : *settings) {
            // "setenv opt plugin x.so" adds the command "plugin" with the parameter "x.so", which
            // the loop over unsafeOptions then finds. A bare "setenv opt" names no option and adds
            // nothing.
            if (parameters.size() >= 2 && parameters.at(0) == QStringLiteral("opt")) {
                scanned.addCommand(parameters.at(1), parameters.mid(2));
            }
        }
    }
    for (const QString& name : unsafeOptions()) {
        if (scanned.commandExists(name) && !allowed.contains(name)) {
            return name;
        }
    }
    // Asks `scanned` again at each call, so the checks below also see the commands added from
    // "setenv opt". A command that does not occur gives an empty list.
    auto occurrences = [&scanned](const char* name) {
        return scanned.getCommands(QString::fromLatin1(name)).value_or(Occurrences{});
    };
    for (const QStringList& parameters : occurrences("setenv")) {
        if (parameters.isEmpty()) {
            continue;
        }
        const QString& variable = parameters.first();
        // Matters for the prefixes: every listed name consists of such characters anyway, but
        // "UV_a-b" has an accepted prefix and is still reported.
        bool wordCharacters = true;
        for (const QChar c : variable) {
            if (!c.isLetterOrNumber() && c != QLatin1Char('_')) {
                wordCharacters = false;
                break;
            }
        }
        const bool listed = allowedEnvironmentNames().contains(variable) ||
                            variable.startsWith(QStringLiteral("OPENVPN_")) ||
                            variable.startsWith(QStringLiteral("UV_"));
        if (!wordCharacters || !listed) {
            return QStringLiteral("setenv %1").arg(variable);
        }
    }
    for (const QStringList& parameters : occurrences("http-proxy")) {
        // The third parameter follows address and port. Apart from these keywords it names a file
        // with the login: "http-proxy host 8080 auto" passes, "http-proxy host 8080 login.txt" is
        // reported.
        if (parameters.size() >= 3 && parameters.at(2) != QStringLiteral("stdin") &&
            parameters.at(2) != QStringLiteral("auto") &&
            parameters.at(2) != QStringLiteral("auto-nct")) {
            return QStringLiteral("http-proxy (with authfile)");
        }
    }
    for (const QStringList& parameters : occurrences("socks-proxy")) {
        // Here "stdin" is the only keyword. "auto" has no special meaning for this option and
        // would be taken as a file name.
        if (parameters.size() >= 3 && parameters.at(2) != QStringLiteral("stdin")) {
            return QStringLiteral("socks-proxy (with authfile)");
        }
    }
    for (const QStringList& parameters : occurrences("auth-user-pass")) {
        // Any parameter is the name of a login file. The bare option, which makes OpenVPN ask for
        // the login, passes.
        if (!parameters.isEmpty()) {
            return QStringLiteral("auth-user-pass (with authfile)");
        }
    }
    for (const QStringList& parameters : occurrences("crl-verify")) {
        // One parameter names a list file. A second one switches OpenVPN to reading a directory,
        // so its mere presence is reported, whatever it says.
        if (parameters.size() >= 2) {
            return QStringLiteral("crl-verify (with directory flag)");
        }
    }
    // A dev-node line without a node is refused too: nothing says which node OpenVPN would open.
    for (const QStringList& parameters : occurrences("dev-node")) {
        // value gives a null string when the parameter is missing, which matches no prefix and so
        // leads to the refusal. "utun3" passes, while "/dev/tap0" does not because the prefix must
        // stand at the very start.
        const QString node = parameters.value(0);
        bool tunnelNode = false;
        for (const char* prefix : {"utun", "tap", "vtap", "feth", "en"}) {
            tunnelNode = tunnelNode || node.startsWith(QLatin1String(prefix));
        }
        if (!tunnelNode) {
            return QStringLiteral("dev-node (with custom node)");
        }
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------
// Sanitising

void QFOpenVPNConfiguration::sanitize() {
    for (const QString& name : optionsRemovedBySanitize()) {
        removeCommand(name);
    }

    // "client" is OpenVPN's shorthand for exactly these two options. Spelling them out lets other
    // code look for "pull" and "tls-client" without knowing the shorthand.
    if (commandExists(QStringLiteral("client"))) {
        setCommand(QStringLiteral("pull"));
        setCommand(QStringLiteral("tls-client"));
        removeCommand(QStringLiteral("client"));
    }

    // An explicit dev wins and makes dev-type redundant. Without one, the type serves as the
    // device: "dev-type tap" yields "dev tap".
    if (commandExists(QStringLiteral("dev"))) {
        removeCommand(QStringLiteral("dev-type"));
    } else {
        const QString devType = getFirstParameterForCommand(QStringLiteral("dev-type"));
        if (!devType.isNull()) {
            setCommand(QStringLiteral("dev"), {devType});
        }
    }

    const std::optional<QStringList> tlsAuth = getCommand(QStringLiteral("tls-auth"));
    // Folds the separate option into tls-auth: "tls-auth ta.key" with "key-direction 1" becomes
    // "tls-auth ta.key 1". A direction already given on the tls-auth line wins. Without a key file
    // parameter there is nothing to append to, so key-direction stays as it is.
    if (tlsAuth && !tlsAuth->isEmpty() && commandExists(QStringLiteral("key-direction"))) {
        const QString direction =
            tlsAuth->size() >= 2 ? tlsAuth->at(1)
                                 : getFirstParameterForCommand(QStringLiteral("key-direction"));
        // A bare key-direction names no direction; the key file alone is kept.
        setCommand(QStringLiteral("tls-auth"), direction.isNull()
                                                   ? QStringList{tlsAuth->first()}
                                                   : QStringList{tlsAuth->first(), direction});
        removeCommand(QStringLiteral("key-direction"));
    }

    // ifconfig states the tunnel address in the profile itself, so the dhcp setting is turned off.
    // This comes after the dev-type step, so a device taken from there counts too.
    if (!getFirstParameterForCommand(QStringLiteral("dev")).isNull() &&
        commandExists(QStringLiteral("ifconfig"))) {
        setMetaCommand(QStringLiteral("dhcp"), {QStringLiteral("false")});
    }

    // Must run before the removals below, because getServers takes its defaults from proto and
    // port. With "proto tcp" and "port 443", the line "remote a" becomes "remote a 443
    // tcp-client", after which the shared defaults are no longer needed.
    const std::optional<QList<QStringList>> servers = getServers();
    // The old lines go first, since addCommand appends: otherwise each server would be listed
    // twice.
    removeCommand(QStringLiteral("remote"));
    for (const QStringList& server : servers.value_or(QList<QStringList>{})) {
        addCommand(QStringLiteral("remote"), server);
    }
    removeCommand(QStringLiteral("proto"));
    removeCommand(QStringLiteral("port"));

    // The level only matters to scripts. "up" and "down" were removed at the start, so a profile
    // that had no other script option loses script-security as well.
    if (commandExists(QStringLiteral("script-security")) &&
        firstPresentCommand(m_openvpnScriptCommands).isNull()) {
        removeCommand(QStringLiteral("script-security"));
    }

    // Moves the identity into a meta command and drops the option itself in every case, even when
    // it names no identity.
    if (commandExists(QStringLiteral("management-external-cert"))) {
        QString identity = getFirstParameterForCommand(QStringLiteral("management-external-cert"));
        if (!identity.isEmpty()) {
            if (identity.startsWith(QStringLiteral("macosx-keychain:"))) {
                // 16 is the length of the prefix just tested, colon included:
                // "macosx-keychain:abc" gives "abc". The number must follow any change to that
                // prefix.
                identity = identity.mid(16);
            }
            addMetaCommand(QStringLiteral("system-identity"), {identity});
        }
        removeCommand(QStringLiteral("management-external-cert"));
    }

    const QString verb = getFirstParameterForCommand(QStringLiteral("verb"));
    // Caps the log level: "verb 9" becomes "verb 5" while "verb 3" is left alone. Text that does
    // not begin with a number reads as 0 and is not touched.
    if (!verb.isNull() && QFConfigurationText::leadingInteger(verb) > 5) {
        setCommand(QStringLiteral("verb"), {QStringLiteral("5")});
    }
}

// ---------------------------------------------------------------------------------------------
// Servers

std::optional<QList<QStringList>> QFOpenVPNConfiguration::getServers() const {
    const std::optional<Occurrences> remotes = getCommands(QStringLiteral("remote"));
    if (!remotes) {
        return std::nullopt;
    }
    const QString proto = getFirstParameterForCommand(QStringLiteral("proto"));
    const QString defaultProtocol = proto.isNull() ? QStringLiteral("udp") : proto;
    qint64 defaultPort = kDefaultOpenVPNPort;
    // "port" takes precedence over "rport". A bare option reads as 0, which the range check in the
    // loop turns into the standard port.
    if (commandExists(QStringLiteral("port"))) {
        defaultPort = QFConfigurationText::leadingInteger(
            getFirstParameterForCommand(QStringLiteral("port")));
    } else if (commandExists(QStringLiteral("rport"))) {
        defaultPort = QFConfigurationText::leadingInteger(
            getFirstParameterForCommand(QStringLiteral("rport")));
    }

    QList<QStringList> servers;
    for (const QStringList& parameters : *remotes) {
        if (parameters.isEmpty()) {
            continue;
        }
        qint64 port = parameters.size() >= 2 ? QFConfigurationText::leadingInteger(parameters.at(1))
                                             : defaultPort;
        // A port out of range falls back to 1194 and not to the profile's own default: with "port
        // 443", "remote a" gets 443 but "remote a 70000" gets 1194.
        if (port < 1 || port > 65535) {
            port = kDefaultOpenVPNPort;
        }
        // The conversion comes before the lookup, as plain "tcp" is not in the list and would end
        // up as "udp". Anything still unknown, such as "tcp-server", becomes "udp".
        QString protocol =
            clientProtocol(parameters.size() >= 3 ? parameters.at(2) : defaultProtocol);
        if (!serverProtocols().contains(protocol)) {
            protocol = QStringLiteral("udp");
        }
        servers.append({parameters.at(0), QString::number(port), protocol});
    }
    return servers;
}

// The first usable remote in file order; neither a missing remote command nor an empty list gives
// a server.
std::optional<QStringList> QFOpenVPNConfiguration::getServer() const {
    const std::optional<QList<QStringList>> servers = getServers();
    if (!servers || servers->isEmpty()) {
        return std::nullopt;
    }
    return servers->first();
}

// Null when there is no server.
QString QFOpenVPNConfiguration::getServerAddress() const {
    const std::optional<QStringList> server = getServer();
    return server ? server->first() : QString();
}

void QFOpenVPNConfiguration::setServersWithString(const QString& text,
                                                  const QString& defaultProtocol,
                                                  const QString& defaultPort) {
    QString spaced = text;
    spaced.replace(QLatin1Char(','), QLatin1Char(' '));
    static const QRegularExpression separators(QStringLiteral("[ \\t]"));
    const QStringList pieces = spaced.split(separators, Qt::SkipEmptyParts);
    // Text without any server leaves the existing remote lines untouched; they are removed only
    // once the new list is complete.
    if (pieces.isEmpty()) {
        return;
    }
    // portOrDefault never returns 0 for a valid port, so 0 can serve as the mark for an unusable
    // one.
    const QString fallbackPort = QFConfigurationText::portOrDefault(defaultPort, 0) == 0
                                     ? QStringLiteral("1194")
                                     : defaultPort;
    static const QStringList suffixes = QFConfigurationText::names(
        {"tcp", "tcp-client", "tcp4", "tcp4-client", "tcp6", "tcp6-client", "udp", "udp4", "udp6"});
    static const QRegularExpression bracketedWithPort(
        QStringLiteral("^\\[([0-9a-f:]*?)\\]:([0-9]*?)$"));
    static const QRegularExpression bareIPv6(QStringLiteral("^\\[?([0-9a-f:]*?)\\]?$"));
    static const QRegularExpression hostWithPort(QStringLiteral("^(.*?):([0-9]*?)$"));

    QList<QStringList> servers;
    for (const QString& piece : pieces) {
        QString rest = piece.trimmed().toLower();
        QString protocol = defaultProtocol;
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        // The part after the last colon is cut off only when it is a known protocol. In "host:443"
        // it is not, so the port stays in place for the patterns below.
        if (colon >= 0 && suffixes.contains(rest.mid(colon + 1))) {
            protocol = clientProtocol(rest.mid(colon + 1));
            rest.truncate(colon);
        }
        QString host = rest;
        QString port = fallbackPort;
        // The order of the three patterns matters. Tried first, the last one would split the bare
        // address "2001:db8::1" at its final colon and take 1 for the port. Text that matches none
        // of them is used whole as the host.
        if (const auto match = bracketedWithPort.match(rest); match.hasMatch()) {
            host = match.captured(1);
            port = match.captured(2);
        } else if (const auto bare = bareIPv6.match(rest); bare.hasMatch()) {
            host = bare.captured(1);
        } else if (const auto withPort = hostWithPort.match(rest); withPort.hasMatch()) {
            host = withPort.captured(1);
            port = withPort.captured(2);
        }
        // The patterns accept any run of digits, even an empty one, so "host:" and "host:99999"
        // arrive here and receive the fallback port.
        if (QFConfigurationText::portOrDefault(port, 0) == 0) {
            port = fallbackPort;
        }
        servers.append({host, port, protocol});
    }
    removeCommand(QStringLiteral("remote"));
    for (const QStringList& server : std::as_const(servers)) {
        addCommand(QStringLiteral("remote"), server);
    }
}

// ---------------------------------------------------------------------------------------------
// Referenced files, interface type, proxy and scripts

QMap<QString, QByteArray> QFOpenVPNConfiguration::readReferencedFileData() const {
    // The names from m_knownMultilineCommands except "auth-user-pass" and "http-proxy-user-pass",
    // so files with logins are not read here.
    static const QStringList fileOptions = QFConfigurationText::names(
        {"ca", "cert", "key", "tls-auth", "secret", "pkcs12", "crl-verify", "extra-certs",
         "tls-crypt", "tls-crypt-v2", "dh", "web-ca"});
    const QString folder = getSavePathParentDirectory();
    QMap<QString, QByteArray> files;
    for (const QString& option : fileOptions) {
        QString path = getFirstParameterForCommand(option);
        if (path.isNull()) {
            continue;
        }
        if (!path.startsWith(QLatin1Char('/'))) {
            // Relative paths count from the folder the profile is saved in. Without such a folder
            // they have no base, and the option is skipped instead of being resolved against the
            // working directory.
            if (folder.isNull()) {
                continue;
            }
            path = folder + QLatin1Char('/') + path;
        }
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            files.insert(option, file.readAll());
        }
    }
    return files;
}

// The same files as text, under the same keys. Base64 is plain ASCII, so the Latin-1 conversion
// loses nothing even for binary files such as pkcs12.
QMap<QString, QString> QFOpenVPNConfiguration::readReferencedBase64EncodedFileData() const {
    QMap<QString, QString> encoded;
    const QMap<QString, QByteArray> files = readReferencedFileData();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        encoded.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    }
    return encoded;
}

// Compares the whole run of leading lowercase letters and not just a prefix: "tap0" gives "tap",
// while "utun3", "tapx1" and a missing dev all give "tun".
QString QFOpenVPNConfiguration::getNetworkInterfaceType() const {
    const QString dev = getFirstParameterForCommand(QStringLiteral("dev"));
    qsizetype letters = 0;
    while (letters < dev.size() && dev.at(letters) >= QLatin1Char('a') &&
           dev.at(letters) <= QLatin1Char('z')) {
        ++letters;
    }
    return dev.left(letters) == QStringLiteral("tap") ? QStringLiteral("tap")
                                                      : QStringLiteral("tun");
}

// The type must be exactly "HTTP" or "SOCKS", in capitals; otherwise the map is empty and no proxy
// applies. A missing or unknown authentication method becomes "none".
QVariantMap QFOpenVPNConfiguration::getSystemProxy() const {
    const std::optional<QStringList> proxy = getMetaCommand(QStringLiteral("systemproxy"));
    if (!proxy || proxy->isEmpty() ||
        (proxy->first() != QStringLiteral("HTTP") && proxy->first() != QStringLiteral("SOCKS"))) {
        return {};
    }
    static const QStringList methods =
        QFConfigurationText::names({"none", "auto", "basic", "ntlm"});
    const QString authentication = proxy->value(1);
    return {{QStringLiteral("proxyType"), proxy->first()},
            {QStringLiteral("proxyAuthentication"),
             methods.contains(authentication) ? authentication : QStringLiteral("none")}};
}

// For a script option the stored first parameter is a whole command line, so it is split again:
// "/x.sh a b" gives "/x.sh", "a" and "b". Other options, and script options without a parameter,
// come back as stored.
std::optional<QStringList> QFOpenVPNConfiguration::getScriptCommand(const QString& name) const {
    const std::optional<QStringList> parameters = getCommand(name);
    if (m_openvpnScriptCommands.contains(name) && parameters && !parameters->isEmpty()) {
        return parseLine(parameters->first());
    }
    return parameters;
}

// The reverse of getScriptCommand: program and arguments are joined into one parameter by
// generateString, since OpenVPN expects the script command as a single argument. Storing the list
// directly would make getScriptCommand return the program without its arguments.
bool QFOpenVPNConfiguration::setScriptCommand(const QString& name, const QStringList& parameters) {
    if (m_openvpnScriptCommands.contains(name)) {
        return setCommand(name, {generateString(parameters)});
    }
    return setCommand(name, parameters);
}
