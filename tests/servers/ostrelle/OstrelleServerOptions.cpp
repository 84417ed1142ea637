/** @brief Command-line and control-file parsing of the test server's settings. */
#include "tests/servers/ostrelle/OstrelleServerOptions.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

// Turns option names and text values into the fields of OstrelleServerOptions. The command line
// and the control file are two front ends to applyOption, so both know the same names, ranges and
// error texts; each only splits its input into name and value and stops at the first error. Errors
// travel as strings, an empty one meaning success, and options taken before an error stay applied.
// This table serves lookups in both directions and the list in the usage text, so a new enum value
// needs a row here before it can be selected.
const std::pair<Misbehaviour, const char*> kMisbehaviourNames[] = {
    {Misbehaviour::RejectLogin, "reject-login"},
    {Misbehaviour::NoToken, "no-token"},
    {Misbehaviour::UnterminatedToken, "unterminated-token"},
    {Misbehaviour::RefuseConnect, "refuse-connect"},
    {Misbehaviour::ConnectPlain200, "connect-plain-200"},
    {Misbehaviour::XmlNoStart, "xml-no-start"},
    {Misbehaviour::XmlTruncated, "xml-truncated"},
    {Misbehaviour::XmlMultiline, "xml-multiline"},
    {Misbehaviour::XmlBadAddress, "xml-bad-address"},
    {Misbehaviour::XmlNoNode, "xml-no-node"},
    {Misbehaviour::XmlSplit, "xml-split"},
    {Misbehaviour::StallHandshake, "stall-handshake"},
    {Misbehaviour::StallLogin, "stall-login"},
    {Misbehaviour::StallConnect, "stall-connect"},
    {Misbehaviour::StallXml, "stall-xml"},
    {Misbehaviour::StallLogout, "stall-logout"},
    {Misbehaviour::DropTunnel, "drop-tunnel"},
    {Misbehaviour::ZeroFrame, "zero-frame"},
    {Misbehaviour::OversizedFrame, "oversized-frame"},
    {Misbehaviour::GarbageStream, "garbage-stream"},
    {Misbehaviour::BadRecord, "bad-record"},
};

// Names listed here do not consume the argument that follows them. A new option without a value
// belongs here as well as in applyOption, or parseCommandLine would take the next argument as its
// value.
const char* const kFlags[] = {"lenient", "require-client-cert", "help"};

// The text must be a decimal number from end to end: from_chars skips no blanks and takes no "+",
// and the pointer check rejects a tail, so "", " 80" and "80x" all fail. `out` may already hold
// the number when the range check fails, so use it only after true.
bool parseNumber(const std::string& text, long long minimum, long long maximum, long long& out) {
    const char* end = text.data() + text.size();
    auto [pointer, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && pointer == end && out >= minimum && out <= maximum;
}

// The "\r" matters for control files with CRLF line ends, since getline removes only the "\n".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Without this return, a text of nothing but blanks would call substr with npos, which throws.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<Misbehaviour> misbehaviourFromName(const std::string& name) {
    for (const auto& [value, text] : kMisbehaviourNames) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

// The "?" is returned for a value that has no row in the table.
const char* misbehaviourName(Misbehaviour misbehaviour) {
    for (const auto& [value, text] : kMisbehaviourNames) {
        if (value == misbehaviour) {
            return text;
        }
    }
    return "?";
}

std::string misbehaviourNames() {
    std::string names;
    for (const auto& entry : kMisbehaviourNames) {
        names += names.empty() ? "" : ", ";
        names += entry.second;
    }
    return names;
}

bool isFlagOption(const std::string& name) {
    for (const char* flag : kFlags) {
        if (name == flag) {
            return true;
        }
    }
    return false;
}

// Single-valued options overwrite, so the last one wins, while tokens, DNS and WINS servers,
// routes and misbehaviours accumulate. Options applied on top of others therefore extend those
// lists instead of replacing them. Each value is checked before its field is assigned, so a call
// that returns an error leaves `options` as it was.
std::string applyOption(OstrelleServerOptions& options, const std::string& name,
                        const std::string& value) {
    // Filled by numberIn and read only after it returned true. The limits passed below fit the
    // target fields, so the narrowing casts lose nothing.
    long long number = 0;
    auto numberIn = [&](long long minimum, long long maximum) {
        return parseNumber(value, minimum, maximum, number);
    };
    const std::string bad = "bad value for --" + name + ": '" + value + "'";
    if (name == "listen") {
        options.listenAddress = value;
    } else if (name == "port") {
        if (!numberIn(1, 65535))
            return bad;
        options.port = static_cast<uint16_t>(number);
    } else if (name == "cert") {
        options.certificateFile = value;
    } else if (name == "key") {
        options.keyFile = value;
    } else if (name == "client-ca") {
        options.clientCAFile = value;
    } else if (name == "require-client-cert") {
        options.requireClientCertificate = true;
    } else if (name == "tls-max") {
        if (value != "1.2" && value != "1.3")
            return bad;
        options.tlsMaximum = value;
    } else if (name == "netns") {
        options.networkNamespace = value;
    } else if (name == "event-log") {
        options.eventLogFile = value;
    } else if (name == "control") {
        options.controlFile = value;
    } else if (name == "user") {
        options.user = value;
    } else if (name == "password") {
        options.password = value;
    } else if (name == "token") {
        options.issuedToken = value;
    } else if (name == "accept-token") {
        if (value.empty())
            return bad;
        options.acceptedTokens.push_back(value);
    } else if (name == "tunnel-port") {
        if (!numberIn(1, 65535))
            return bad;
        options.tunnelPort = static_cast<uint16_t>(number);
    } else if (name == "expect-host") {
        options.expectedHost = value;
    } else if (name == "lenient") {
        options.lenient = true;
    } else if (name == "client-ip") {
        options.clientAddress = value;
    } else if (name == "client-mask") {
        options.clientMask = value;
    } else if (name == "server-ip") {
        options.serverAddress = value;
    } else if (name == "dns") {
        options.dnsServers.push_back(value);
    } else if (name == "wins") {
        options.winsServers.push_back(value);
    } else if (name == "route") {
        const auto slash = value.find('/');
        if (slash == std::string::npos)
            return bad;
        options.routes.emplace_back(value.substr(0, slash), value.substr(slash + 1));
    } else if (name == "xml-file") {
        options.xmlFile = value;
    } else if (name == "profile-file") {
        options.profileFile = value;
    } else if (name == "challenge-flags") {
        options.challengeFlags = value;
    } else if (name == "challenge-text") {
        options.challengeText = value;
    } else if (name == "challenge-response") {
        options.challengeResponse = value;
    } else if (name == "challenge-user-base64") {
        options.challengeUserBase64 = value;
    } else if (name == "tun-name") {
        // A Linux interface name has room for 15 characters and the terminating zero.
        if (value.empty() || value.size() > 15)
            return bad;
        options.tunName = value;
    } else if (name == "mtu") {
        if (!numberIn(68, 65535))
            return bad;
        options.mtu = static_cast<int>(number);
    } else if (name == "misbehave") {
        // "none" empties the set, so a control file can withdraw what the command line asked for.
        // Order counts: "none" and then "stall-login" leaves one misbehaviour, the reverse leaves
        // none.
        if (value == "none") {
            options.misbehaviours.clear();
        } else if (auto misbehaviour = misbehaviourFromName(value)) {
            options.misbehaviours.insert(*misbehaviour);
        } else {
            return bad + " (one of: none, " + misbehaviourNames() + ")";
        }
    } else if (name == "xml-chunk") {
        // The minimum of 1 keeps the sending loop in serveTunnel moving; a chunk of 0 would never
        // advance its offset.
        if (!numberIn(1, 65536))
            return bad;
        options.xmlChunkSize = static_cast<int>(number);
    } else if (name == "xml-chunk-delay-ms") {
        if (!numberIn(0, 10000))
            return bad;
        options.xmlChunkDelayMs = static_cast<int>(number);
    } else if (name == "trigger-after-frames") {
        // The LL suffix makes the shift 64 bits wide; shifting a 32-bit int by 40 would be
        // undefined.
        if (!numberIn(0, 1LL << 40))
            return bad;
        options.triggerAfterFrames = static_cast<uint64_t>(number);
    } else if (name == "oversized-length") {
        if (!numberIn(28, 65535))
            return bad;
        options.oversizedLength = static_cast<int>(number);
    } else if (name == "garbage-bytes") {
        if (!numberIn(1, 128 * 1024))
            return bad;
        options.garbageBytes = static_cast<int>(number);
    } else if (name == "login-delay-ms") {
        if (!numberIn(0, 600000))
            return bad;
        options.loginDelayMs = static_cast<int>(number);
    } else if (name == "logout-delay-ms") {
        if (!numberIn(0, 600000))
            return bad;
        options.logoutDelayMs = static_cast<int>(number);
    } else if (name == "read-timeout") {
        // Zero is excluded because a zero SO_RCVTIMEO means waiting without limit.
        if (!numberIn(1, 3600))
            return bad;
        options.readTimeoutSeconds = static_cast<int>(number);
    } else {
        return "unknown option --" + name;
    }
    return {};
}

// Takes "--name=value", "--name value" and "--flag". A request for help comes back as the text
// "help" in place of an error, so the caller has to tell the two apart.
std::string parseCommandLine(OstrelleServerOptions& options, int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument.rfind("--", 0) != 0) {
            return "unexpected argument '" + argument + "'";
        }
        std::string name = argument.substr(2);
        std::string value;
        // Only the first "=" separates, so "--password=a=b" gives the value "a=b". "--token="
        // passes an empty value and leaves the next argument alone.
        const auto equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (!isFlagOption(name)) {
            if (index + 1 >= argc) {
                return "--" + name + " needs a value";
            }
            // The next argument is taken whatever it looks like: "--user --port" sets the user to
            // "--port".
            value = argv[++index];
        }
        // Handled before applyOption, which does not know this name, and before the check for
        // required files, so "--help" works alone.
        if (name == "help") {
            return "help";
        }
        if (std::string error = applyOption(options, name, value); !error.empty()) {
            return error;
        }
    }
    // Checked after the loop because the options may come in any order.
    if (options.certificateFile.empty() || options.keyFile.empty()) {
        return "--cert and --key are required";
    }
    return {};
}

std::string applyControlFile(OstrelleServerOptions& options, const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return {};
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Blank and comment lines count too, so the number in an error matches the line in the
        // file.
        ++number;
        // A "#" cuts the line wherever it stands, so no value can contain one. Without it find
        // returns npos and substr keeps the whole line.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        // Names stand here without "--". The value is the rest of the line with its inner blanks:
        // "challenge-text Enter the code" gives "Enter the code". A line with no blank, such as
        // "lenient", is all name and has an empty value.
        const auto space = line.find_first_of(" \t");
        const std::string name = line.substr(0, space);
        const std::string value =
            space == std::string::npos ? std::string() : trimmed(line.substr(space));
        if (std::string error = applyOption(options, name, value); !error.empty()) {
            return path + ":" + std::to_string(number) + ": " + error;
        }
    }
    return {};
}

std::string usageText() {
    std::ostringstream text;
    text << "usage: ostrelle_test_server --cert FILE --key FILE [options]\n"
            "see tests/servers/README.md for every option; misbehaviours: "
         << misbehaviourNames() << "\n";
    return text.str();
}
