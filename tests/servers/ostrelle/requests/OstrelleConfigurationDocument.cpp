/** @brief The XML document that describes the tunnel. */
#include "tests/servers/ostrelle/requests/OstrelleConfigurationDocument.h"

#include <fstream>
#include <iterator>

namespace {

// Produces the tunnel description sent to a client, either from a file or assembled from the
// options. A configured file is returned byte for byte, so the misbehaviour flags affect only the
// assembled document. Values are inserted without escaping and must already be valid XML text.
std::string element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

} // namespace

std::optional<std::string> configurationDocument(const OstrelleServerOptions& options) {
    if (!options.xmlFile.empty()) {
        std::ifstream file(options.xmlFile, std::ios::binary);
        if (!file) {
            // Nothing is returned only when the file cannot be opened; an empty file gives an
            // empty document.
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const bool multiline = options.has(Misbehaviour::XmlMultiline);
    const std::string separator = multiline ? "\n" : "";
    // The last octet, 300, exceeds 255, so the address cannot be parsed as IPv4.
    const std::string clientAddress =
        options.has(Misbehaviour::XmlBadAddress) ? "10.213.0.300" : options.clientAddress;

    std::string body;
    if (!options.has(Misbehaviour::XmlNoNode)) {
        body += "<node>" + element("ip", clientAddress) + separator +
                element("mask", options.clientMask) + separator +
                element("localip", options.serverAddress) + "</node>" + separator;
    }
    for (const std::string& dns : options.dnsServers) {
        body += element("dns", dns) + separator;
    }
    for (const std::string& wins : options.winsServers) {
        body += element("wins", wins) + separator;
    }
    for (const auto& [network, mask] : options.routes) {
        body += "<area>" + element("ip", network) + element("mask", mask) + "</area>" + separator;
    }

    std::string document = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    // The closing tag below stays </configuration>, so with XmlNoStart the tags do not match.
    document += options.has(Misbehaviour::XmlNoStart) ? "<config>" : "<configuration>";
    document += separator + body;
    // Truncation drops only the closing root tag; the elements before it stay complete.
    if (!options.has(Misbehaviour::XmlTruncated)) {
        document += "</configuration>";
    }
    return document;
}
