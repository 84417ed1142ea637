/** @brief Runs a test body inside a fresh network namespace of its own. */
#pragma once

#include <functional>

/// True when the test may create namespaces and devices.
bool canUseNetworkNamespaces();

/// Runs `body` on a new thread that first moves into a new, empty network namespace (with its
/// loopback up); the namespace disappears when the thread ends and its devices are closed.
/// GoogleTest assertions inside `body` count for the calling test. Threads `body` starts inherit
/// the namespace.
void runInNetworkNamespace(const std::function<void()>& body);
