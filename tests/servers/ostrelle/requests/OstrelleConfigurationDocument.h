/** @brief The XML document that describes the tunnel, as the server sends it over the tunnel. */
#pragma once

#include "tests/servers/ostrelle/OstrelleServerOptions.h"

#include <optional>
#include <string>

/// The document for `options`: the file named by `xmlFile` verbatim, else one built from the
/// addresses, DNS and WINS servers and routes, broken as the xml-* misbehaviours ask. The whole
/// configuration element is on one line and nothing follows "</configuration>", since every byte
/// after it belongs to the frame stream. Nothing when the file cannot be read.
std::optional<std::string> configurationDocument(const OstrelleServerOptions& options);
