/** @brief The profile page of the test server. */
#include "tests/servers/ostrelle/requests/OstrelleProfileRequest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// Content-Length is the body's size in bytes, so it stays right for profiles with multi-byte
// characters.
std::string httpReply(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// An empty text decodes to an empty string, while nothing means that the text is not valid base64;
// reply() relies on that difference to avoid reading a failed result.
std::optional<std::string> base64Decode(const std::string& text) {
    if (text.empty()) {
        return std::string();
    }
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Four characters carry three bytes, so "YTpi" needs a buffer of 4 / 4 * 3 = 3 bytes.
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // The block decoder counts padding as zero bytes.
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    decoded.resize(static_cast<size_t>(length) - padding);
    return decoded;
}

// Each started group of three bytes becomes four characters, and the extra one is for the NUL that
// EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9; the returned length, 8, leaves the NUL
// out, and the resize drops it.
std::string base64Encode(const std::string& bytes) {
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

/// "%XX" becomes its byte; everything else stays (the client encodes only some characters).
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hexadecimal digits after it falls through and is kept as it is, so
        // "5%" and "%zz" come out unchanged. Digits of either case are taken, unlike in
        // decodeFormValue().
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
                std::isxdigit(static_cast<unsigned char>(hex[1]))) {
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The static is filled on the first call and kept, so the state sent with a challenge is the one a
// later request's answer is compared with. Making it anew per call would let no answer match.
const std::string& challengeState() {
    static const std::string state = [] {
        unsigned char bytes[8];
        RAND_bytes(bytes, sizeof bytes);
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : bytes) {
            // Each byte gives two digits, high half first: 0xa7 becomes "a7". Eight bytes make 16
            // digits, none of them a ":", so the state can't be mistaken for a separator in the
            // challenge or the answer.
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
        }
        return text;
    }();
    return state;
}

// A given file is read again on each call and in binary mode, so its bytes reach the client
// unchanged. Otherwise a small profile is built that points back at this server's address and
// port.
std::string profileText(const OstrelleServerOptions& options, const std::string& serverAddress) {
    if (!options.profileFile.empty()) {
        std::ifstream file(options.profileFile, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    return "#tolvane protocol ostrellessl\n#tolvane name Server Profile\nremote " + serverAddress +
           "\nwebport " + std::to_string(options.port) + "\n";
}

// The client gets the same body whatever the reason; just the event line tells the reasons apart,
// so tests have to look there.
std::string refused(std::string& event, const std::string& user, const std::string& reason) {
    event = "PROFILE_REQUEST user=" + user + " result=rejected reason=" + reason;
    return httpReply("401 Unauthorized", "text/xml",
                     "<Error><Message>Authentication failed</Message></Error>");
}

} // namespace

// Works in stages: take the credentials apart, then treat the password as a challenge answer if it
// has that form, else as a login. Each way out sets `event` before it returns.
std::string OstrelleProfileRequest::reply(const OstrelleServerOptions& options,
                                          const OstrelleHttpRequest& request,
                                          const std::string& serverAddress, std::string& event) {
    const std::optional<std::string> authorization = request.header("Authorization");
    const std::string prefix = "Basic ";
    if (!authorization || authorization->rfind(prefix, 0) != 0) {
        return refused(event, "none", "no-credentials");
    }
    const std::optional<std::string> credentials =
        base64Decode(authorization->substr(prefix.size()));
    // One test covers both failures: undecodable credentials and credentials without ":" each
    // leave npos here. The first ":" splits, so a password may contain more of them, as the
    // "CRV1::" answers do.
    const size_t colon = credentials ? credentials->find(':') : std::string::npos;
    if (colon == std::string::npos) {
        return refused(event, "none", "malformed");
    }
    const std::string user = credentials->substr(0, colon);
    const std::string password = credentials->substr(colon + 1);
    // The name expected with an answer can differ from the login's, since the challenge may hand
    // the client another one. An option that isn't valid base64 leaves an empty name here.
    const std::string challengeUser = options.challengeUserBase64.empty()
                                          ? options.user
                                          : base64Decode(options.challengeUserBase64).value_or("");

    const std::string answerPrefix = "CRV1::";
    // Has to come before the login check, because an answer travels in the password's place and
    // would be rejected there as wrong credentials.
    if (password.rfind(answerPrefix, 0) == 0) {
        // The search starts behind the prefix so as not to find the prefix's own "::". In
        // "CRV1::ab12::blue" the separator is at 10, so the state is the 4 characters from 6 and
        // the response starts at 12.
        const size_t separator = password.find("::", answerPrefix.size());
        if (options.challengeFlags.empty() || separator == std::string::npos) {
            return refused(event, user, "unexpected-answer");
        }
        const std::string state =
            password.substr(answerPrefix.size(), separator - answerPrefix.size());
        const std::string response = password.substr(separator + 2);
        // The user is compared as sent, without percent-decoding, unlike the login's below.
        if (user != challengeUser || state != challengeState() ||
            response != options.challengeResponse) {
            return refused(event, user, "wrong-answer");
        }
        event = "PROFILE_REQUEST user=" + user + " result=profile after=challenge";
        return httpReply("200 OK", "text/plain", profileText(options, serverAddress));
    }
    // Decoding first lets a client send the login encoded or plain: "a%40b" and "a@b" both match
    // the user "a@b". The event line still shows the user as it was sent.
    if (percentDecoded(user) != options.user || percentDecoded(password) != options.password) {
        return refused(event, user, "credentials");
    }
    if (!options.challengeFlags.empty()) {
        // A configured value goes out exactly as given, even when it isn't valid base64, so a test
        // can choose what the client has to cope with.
        const std::string userField = options.challengeUserBase64.empty()
                                          ? base64Encode(options.user)
                                          : options.challengeUserBase64;
        event =
            "PROFILE_REQUEST user=" + user + " result=challenge flags=" + options.challengeFlags;
        // The challenge travels as a 401, like a refusal; the "CRV1:" at the start of the message
        // is what sets it apart.
        return httpReply("401 Unauthorized", "text/xml",
                         "<Error><Message>CRV1:" + options.challengeFlags + ":" + challengeState() +
                             ":" + userField + ":" + options.challengeText + "</Message></Error>");
    }
    event = "PROFILE_REQUEST user=" + user + " result=profile";
    return httpReply("200 OK", "text/plain", profileText(options, serverAddress));
}
