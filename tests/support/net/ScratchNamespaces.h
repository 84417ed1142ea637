/** @brief Runs test code on a thread of its own inside fresh network (and mount) namespaces. */
#pragma once

#include <QString>

#include <functional>

/// Starts a thread, moves it into a new network namespace (only loopback, down) and, when
/// `withMounts` is set, a new private mount namespace, runs `body` there and joins the thread.
/// Programs the body starts inherit the namespaces. Everything disappears with the thread, so
/// nothing needs cleaning up. Needs root; answers false (body not run) when unsharing fails.
bool runInScratchNamespaces(bool withMounts, const std::function<void()>& body);

/// Inside the body of `runInScratchNamespaces(true, …)`: bind-mounts `source` over `target`
/// (an existing file), visible to that thread alone. False on failure.
bool bindMountOver(const QString& source, const QString& target);

/// Runs `command` with /bin/sh from the calling thread (so inside its namespaces); its exit
/// status, −1 when it could not run. For building test rigs only.
int runShell(const QString& command);
