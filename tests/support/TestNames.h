/** @brief Readable names for the rows of parameterised tests. */
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

/// The row's own text as a test name: every character a test name cannot hold becomes an
/// underscore, and a row number in front keeps rows apart whose texts differ only there. CTest
/// takes these names as they are, so they must never depend on memory addresses.
inline std::string testNameFromText(std::string_view text, std::size_t row) {
    std::string name = std::to_string(row) + '_';
    if (text.empty()) {
        return name + "empty";
    }
    for (const char c : text) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}
