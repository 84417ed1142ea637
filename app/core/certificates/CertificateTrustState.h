/** @brief The verdict of a server-certificate trust evaluation. */
#pragma once

#include <optional>

/// Travels to the connection driver as its integer value.
enum class CertificateTrustState : int {
    trusted = 0,   ///< the system trusts the chain, or the user chose "Continue"
    denied = 1,    ///< the chain is rejected outright (trust settings, bad signature, revoked)
    untrusted = 2, ///< not decided in favour: no evaluation, no prompt allowed, or not "Continue"
};

/// A state for 0, 1 and 2 only.
inline std::optional<CertificateTrustState> certificateTrustStateFromInteger(int value) {
    if (value < 0 || value > 2) {
        return std::nullopt;
    }
    return static_cast<CertificateTrustState>(value);
}
