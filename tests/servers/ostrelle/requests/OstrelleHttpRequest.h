/** @brief Parsing of the request header blocks and form bodies that the client sends. */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

/// One request's header block as sent: the request line and the header lines in their order.
struct OstrelleHttpRequest {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers; ///< name, value ("Name: value")

    /// Splits a block that ends with "\r\n\r\n". Nothing when a line has no ": ".
    static std::optional<OstrelleHttpRequest> parse(const std::string& block);

    /// The value of the first header of that name (exact case), or nothing.
    std::optional<std::string> header(const std::string& name) const;

    /// Compares the header lines with `expected` (names and values, in order, nothing more). An
    /// empty expected value accepts any value. Gives a description of the first difference, or an
    /// empty string when they agree.
    std::string
    differenceFrom(const std::vector<std::pair<std::string, std::string>>& expected) const;
};

/// Decodes a value that must be percent-encoded as the client does it: unreserved characters
/// ("A"-"Z", "a"-"z", "0"-"9", "-", ".", "_", "~") as they are, every other byte as "%" and two
/// upper-case hexadecimal digits. Nothing when the text is not in exactly that form.
std::optional<std::string> decodeFormValue(const std::string& text);

/// Splits "a=1&b=2" into its fields in order (values still encoded). Nothing when a field has no
/// "=".
std::optional<std::vector<std::pair<std::string, std::string>>> splitForm(const std::string& body);
