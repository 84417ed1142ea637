/** @brief A copy of the host's user and group files in which one account is the test's own. */
#pragma once

#include <QString>

#include <optional>

/// Writes `folder`/passwd and `folder`/group: the host's files without their entries named
/// `name`, and, when `id` is given, a user of that name and id (no login, no home) with a group
/// of the same name and id. Bound over the system's files, the copy answers for `name` with the
/// test's entry or with none, whether or not the host holds an account of that name (as it does
/// wherever the package was installed). False when a file could not be read or written.
[[nodiscard]] bool writeUserDatabaseCopy(const QString& folder, const QString& name,
                                         std::optional<uint> id);
