/** @brief Parsing of the request header blocks and form bodies that the client sends. */
#include "tests/servers/ostrelle/requests/OstrelleHttpRequest.h"

namespace {

// Compares against literal ASCII ranges instead of using isalnum(), so the locale can't change the
// result. decodeFormValue() uses it both to accept a plain character and to refuse a needless
// triple.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Gives -1 for lower-case digits too, which is how decodeFormValue() comes to refuse "%2f" while
// it takes "%2F".
int upperHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// Walks the block from one "\r\n" to the next. The first line is kept whole as the request line,
// and the later ones are split into headers until an empty line.
std::optional<OstrelleHttpRequest> OstrelleHttpRequest::parse(const std::string& block) {
    OstrelleHttpRequest request;
    size_t position = 0;
    bool first = true;
    while (position < block.size()) {
        const size_t end = block.find("\r\n", position);
        // A line without its "\r\n" makes the whole block invalid, so a cut-off header is never
        // kept as if it were complete.
        if (end == std::string::npos) {
            return std::nullopt;
        }
        const std::string line = block.substr(position, end - position);
        position = end + 2;
        // The empty line ends the headers; whatever follows it in the block is ignored.
        if (line.empty()) {
            break;
        }
        if (first) {
            request.requestLine = line;
            first = false;
            continue;
        }
        // The first ": " splits the line, so a value may hold another one: "X: a: b" gives "X" and
        // "a: b". "X:" without the space is refused.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return request;
}

std::optional<std::string> OstrelleHttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Checks position by position, so a header that is left out shows up as a wrong name at its place,
// and as "missing" only when the list has run out.
std::string OstrelleHttpRequest::differenceFrom(
    const std::vector<std::pair<std::string, std::string>>& expected) const {
    for (size_t index = 0; index < expected.size(); ++index) {
        const auto& [name, value] = expected[index];
        if (index >= headers.size()) {
            return "missing header '" + name + "'";
        }
        if (headers[index].first != name) {
            return "header " + std::to_string(index + 1) + " is '" + headers[index].first +
                   "', expected '" + name + "'";
        }
        if (!value.empty() && headers[index].second != value) {
            return "header '" + name + "' is '" + headers[index].second + "', expected '" + value +
                   "'";
        }
    }
    // All expected headers matched by now, so the first surplus one sits at index expected.size().
    if (headers.size() > expected.size()) {
        return "unexpected header '" + headers[expected.size()].first + "'";
    }
    return {};
}

std::optional<std::string> decodeFormValue(const std::string& text) {
    std::string decoded;
    for (size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (isUnreserved(c)) {
            decoded += c;
            continue;
        }
        // A triple needs two more characters: in "%2F" the last index is 2 and the size 3, which
        // passes, while "%2" is refused.
        if (c != '%' || index + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = upperHexValue(text[index + 1]);
        const int low = upperHexValue(text[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
        const int byte = high * 16 + low;
        // An unreserved character sent as a triple is not what the client's encoder does.
        if (isUnreserved(static_cast<char>(byte))) {
            return std::nullopt;
        }
        decoded += static_cast<char>(byte);
        // Skips the two digits; the loop's own increment passes the "%".
        index += 2;
    }
    return decoded;
}

// Cuts at each "&", then at the first "=" of the field, so "a=1=2" gives the value "1=2". An empty
// body, or a "&" at the end, leaves an empty field without "=" and so gives nothing.
std::optional<std::vector<std::pair<std::string, std::string>>> splitForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t position = 0;
    while (true) {
        const size_t end = body.find('&', position);
        const std::string field =
            body.substr(position, end == std::string::npos ? std::string::npos : end - position);
        const size_t equals = field.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
        if (end == std::string::npos) {
            return fields;
        }
        position = end + 1;
    }
}
