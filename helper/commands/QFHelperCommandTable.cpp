/*
 * Holds the list of commands the helper knows and checks an incoming command against it. The list
 * is built once, on first use, and gives for each command its required keys, the kind of value
 * each must have, and whether the command is carried out or only acknowledged. validate looks the
 * command up with find and tests every required key with hasKind. It judges presence and type
 * only, so the handlers still have to check the values themselves.
 */
#include "helper/commands/QFHelperCommandTable.h"

#include <QVariantMap>

namespace {

using Kind = QFHelperCommandTable::Kind;
using Entry = QFHelperCommandTable::Entry;

// The defaults serve the shortest form: a name alone makes a handled command without required
// keys.
Entry entry(const char* command, std::initializer_list<std::pair<const char*, Kind>> keys = {},
            QFHelperCommandTable::Handling handling = QFHelperCommandTable::Handling::Handled) {
    Entry result{QString::fromLatin1(command), {}, handling};
    for (const auto& [key, kind] : keys) {
        result.requiredKeys.emplace_back(QString::fromLatin1(key), kind);
    }
    return result;
}

// Lists only what a command must carry; further keys in the content are neither looked up nor
// refused. A key that a handler can do without therefore does not belong here, since its absence
// would reject the whole command.
std::vector<Entry> makeEntries() {
    constexpr Kind S = Kind::String;
    constexpr Kind N = Kind::Number;
    constexpr Kind A = Kind::Array;
    constexpr Kind D = Kind::Dictionary;
    // No route, address or MTU change is made for these; they are only acknowledged.
    constexpr auto Ack = QFHelperCommandTable::Handling::AcceptedWithoutAction;
    // Names must be unique: find returns the first match, so a second entry with the same name
    // would have no effect.
    return {
        entry("ping"),
        entry("startOpenVPN", {{"configuration", S},
                               {"configDir", S},
                               {"fileData", D},
                               {"version", S},
                               {"guiVersion", S}}),
        entry("setInterfaceDNS", {{"dnsServers", A},
                                  {"winsServers", A},
                                  {"domain", S},
                                  {"searchDomains", A},
                                  {"ipv4Gateway", S},
                                  {"ipv6Gateway", S},
                                  {"fullDNS", N},
                                  {"vpnServer", S},
                                  {"proxies", D},
                                  {"allTraffic", S},
                                  {"interface", S}}),
        entry("removeInterfaceDNS", {{"interface", S}}),
        entry("resetNetwork"),
        entry("killTimeMachine"),
        entry("startTimeMachine"),
        entry("enableDHCPAndAutoIPv6",
              {{"enableDHCP", N}, {"enableAutoIPv6", N}, {"interface", S}}),
        entry("disableDHCPAndAutoIPv6",
              {{"disableDHCP", N}, {"disableAutoIPv6", N}, {"ipSettings", D}, {"interface", S}}),
        entry("readFile", {{"path", S}, {"authorization", S}}),
        entry("readWendbrookConnections", {{"authorization", S}}),
        entry("installHelperTools", {{"appBundlePath", S}}),
        entry("uninstallHelper"),
        entry("automaticUpdateSupport"),
        entry("updateHelper", {{"appBundlePath", S}}),
        entry("checkForCrashReport"),
        entry("getSecureGlobalSetting", {{"setting", S}}),
        entry("setSecureGlobalSetting", {{"setting", S}, {"value", N}, {"authorization", S}}),
        entry("addBlockIPv6Routes"),
        entry("removeBlockIPv6Routes"),
        entry("sendManagementStringToTask", {{"data", S}}),
        entry("sendWebRequestToTask", {{"url", S}, {"uid", S}}),
        entry("terminateTask"),
        entry("addIPv4Route", {{"address", S}, {"mask", S}, {"gateway", S}}, Ack),
        entry("removeIPv4Route", {{"address", S}, {"mask", S}, {"gateway", S}}, Ack),
        entry("addIPv6Route", {{"address", S}, {"prefix", N}, {"gateway", S}}, Ack),
        entry("removeIPv6Route", {{"address", S}, {"prefix", N}, {"gateway", S}}, Ack),
        entry("setDefaultIPv4Route", {{"gateway", S}}, Ack),
        entry("setMTU", {{"mtu", N}, {"interface", S}}, Ack),
        entry("setIPAddress", {{"address", S}, {"destAddress", S}, {"mask", S}, {"interface", S}},
              Ack),
        entry("setIP6Address",
              {{"address", S}, {"destAddress", S}, {"prefix", N}, {"interface", S}}, Ack),
        entry("startOstrelleSSL", {{"configuration", S}, {"configDir", S}}),
        entry("sendUsernamePassword",
              {{"connectionUUID", S}, {"username", S}, {"password", S}, {"reference", S}}),
        entry("sendPassword", {{"connectionUUID", S}, {"password", S}, {"reference", S}}),
        entry("sendString", {{"connectionUUID", S}, {"data", S}, {"reference", S}}),
        entry("disconnect", {{"connectionUUID", S}}),
        entry("suspend", {{"connectionUUID", S}}),
        entry("resume", {{"connectionUUID", S}}),
    };
}

} // namespace

const std::vector<Entry>& QFHelperCommandTable::entries() {
    // The language makes this initialization happen once even when threads race for it. The vector
    // is constant afterwards, so the pointers that find hands out stay valid while the program
    // runs.
    static const std::vector<Entry> table = makeEntries();
    return table;
}

// The comparison is exact and case-sensitive: "ping" is found, "Ping" gives null. The caller must
// test for null before using the entry.
const Entry* QFHelperCommandTable::find(const QString& command) {
    for (const Entry& candidate : entries()) {
        if (candidate.command == command) {
            return &candidate;
        }
    }
    return nullptr;
}

// Looks at the stored type and does not try to convert: the string "5" is a String and not a
// Number. Types not listed, such as an invalid variant or a float, match no kind.
bool QFHelperCommandTable::hasKind(const QVariant& value, Kind kind) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return kind == Kind::String;
    // A Bool passes as a Number, so flags such as "enableDHCP" may arrive as true or as 1. A
    // handler that needs a real number has to exclude Bool itself, as prefixLength does for the
    // DHCP commands.
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return kind == Kind::Number;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return kind == Kind::Array;
    case QMetaType::QVariantMap:
    // A hash is accepted for a value inside the content, while validate takes only a map as the
    // content itself.
    case QMetaType::QVariantHash:
        return kind == Kind::Dictionary;
    default:
        return false;
    }
}

// "setMTU" passes with "mtu" 1400 and "interface" "tun0"; it fails when "mtu" is the string "1400"
// or when either key is missing.
bool QFHelperCommandTable::validate(const QVariant& command, const QVariant& content) {
    if (command.typeId() != QMetaType::QString) {
        return false;
    }
    const Entry* found = find(command.toString());
    if (!found) {
        return false;
    }
    // Comes before the content's type is tested, so a command without required keys is accepted
    // with any content or none.
    if (found->requiredKeys.empty()) {
        return true;
    }
    if (content.typeId() != QMetaType::QVariantMap) {
        return false;
    }
    const QVariantMap values = content.toMap();
    for (const auto& [key, kind] : found->requiredKeys) {
        const auto value = values.constFind(key);
        // The end test must come first, because the end iterator may not be dereferenced. An empty
        // string, list or map passes, as only its type counts.
        if (value == values.constEnd() || !hasKind(*value, kind)) {
            return false;
        }
    }
    return true;
}
