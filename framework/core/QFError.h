/** @brief An expected failure carried as a value: domain, code and a message naming the operation.
 */
#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

struct QFError {
    QString domain;  ///< who failed: "posix", "plist", "ipc", ...
    int code = 0;    ///< errno for "posix", otherwise the domain's own number
    QString message; ///< names the operation and the object: "open /dev/net/tun: Permission denied"

    /// An error from `errno`, captured by the caller on the spot.
    static QFError fromErrno(int errnoValue, const QString& operation);
    /// The system's text for an errno value ("Permission denied").
    static QString errnoText(int errnoValue);
};

/// A value or the error that prevented it.
template <typename T> class [[nodiscard]] QFResult {
public:
    QFResult(T value) : m_value(std::move(value)) {}
    QFResult(QFError error) : m_value(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return ok(); }

    /// Precondition: ok().
    const T& value() const& { return std::get<T>(m_value); }
    T&& value() && { return std::get<T>(std::move(m_value)); }
    /// Precondition: !ok().
    const QFError& error() const { return std::get<QFError>(m_value); }

private:
    std::variant<T, QFError> m_value;
};

/// Success, or the error that prevented it: the result of an operation that gives no value.
///
/// It has no conversion to bool on purpose: the optional error it replaces was true on failure,
/// `QFResult` is true on success, and a status read either way must not compile. Ask `ok()` or
/// `failed()`.
class [[nodiscard]] QFStatus {
public:
    /// Success.
    QFStatus() = default;
    QFStatus(QFError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    bool failed() const { return m_error.has_value(); }
    /// Precondition: failed().
    const QFError& error() const { return *m_error; }

private:
    std::optional<QFError> m_error;
};
