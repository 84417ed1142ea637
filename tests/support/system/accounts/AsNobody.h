/** @brief Work a test runs as the unprivileged user nobody, in a child process. */
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

/// The user and group nobody.
constexpr uid_t kNobodyUser = 65534;
constexpr gid_t kNobodyGroup = 65534;

/// Runs `work` in a child of the test process (a fork) that has become nobody (user and group
/// 65534, no supplementary groups) and gives back the bytes it returned; none when the child
/// could not become nobody, failed, or was not done within `limit` (it is then killed). The child
/// is a copy of the test process with only the calling thread: `work` may use what the test made,
/// nothing another thread may hold. Needs root; main test thread only.
std::optional<QByteArray> runAsNobody(const std::function<QByteArray()>& work,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

/// Gives `path` and everything below it (links themselves, not what they name) to nobody. False
/// when one could not be given.
bool giveToNobody(const QString& path);
