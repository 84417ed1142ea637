/** @brief Profiles of the vendor SSL VPN ("ostrellessl"): vocabulary and typed getters with
 * defaults. */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

#include <QVariantList>

/// Every getter reads the last occurrence of its command; an occurrence without parameters
/// counts as absent. Thread contract: that of the base class.
class QFOstrelleConfiguration : public QFVPNConfiguration {
public:
    static constexpr int kDefaultPort = 10444;
    static constexpr int kDefaultWebPort = 443;

    QFOstrelleConfiguration();

    /// The profile's display name (meta command "name"); null when absent.
    QString getName() const;
    /// The server's host name or address ("remote"); null when absent.
    QString getRemoteAddress() const;
    /// The tunnel port ("port"); 10444 when absent or not a port number (below 1, above 65535).
    int getPort() const;
    /// The server's web port ("webport"); 443 when absent or not a port number.
    int getWebPort() const;
    /// The cipher list ("tls-cipher") when it holds only cipher-list characters, else "DEFAULT".
    QString getTlsCipher() const;
    /// The recognised socket flags ("TCP_NODELAY", "SO_KEEPALIVE") of "socket-flags" in order;
    /// empty when there is none or the value holds a character outside [A-Z0-9:_] (any case).
    QStringList getSocketFlags() const;
    /// [host (QString), port (int), authentication word (QString)] of "http-proxy"; empty when
    /// there is no proxy or its port is not a port number.
    QVariantList getHttpProxy() const;

protected:
    std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const override {
        return std::make_unique<QFOstrelleConfiguration>();
    }
};
