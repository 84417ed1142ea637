/** @brief The server side of "import from server": the REST page that hands a user their profile,
 *  with HTTP basic authentication and one OpenVPN-style dynamic challenge ("CRV1"). */
#pragma once

#include "tests/servers/ostrelle/OstrelleServerOptions.h"
#include "tests/servers/ostrelle/requests/OstrelleHttpRequest.h"

#include <string>

/// "GET /rest/GetUserlogin" with "Authorization: Basic base64(user:password)":
/// - the login's user and password (percent-encoded or not): the profile (200), or, with
///   `--challenge-flags`, "401" whose body holds
///   "<Message>CRV1:<flags>:<state>:<base64 user>:<text></Message>";
/// - the challenge's user with the password "CRV1::<state>::<response>": the profile (200) when
///   state and response are right;
/// - anything else: "401" with a body that holds no challenge.
/// The state is one random text per server process.
class OstrelleProfileRequest {
public:
    /// The whole reply; `event` receives the event line.
    static std::string reply(const OstrelleServerOptions& options,
                             const OstrelleHttpRequest& request, const std::string& serverAddress,
                             std::string& event);
};
