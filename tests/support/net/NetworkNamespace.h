/** @brief Runs a test body inside a fresh network namespace of its own. */
#pragma once

#include <functional>

/// True when the test may create namespaces and devices.
bool canUseNetworkNamespaces();

/// `runInScratchNamespaces` for a network namespace with its loopback up: `body` runs on a new
/// thread in a new namespace that disappears when the thread ends and its devices are closed.
/// GoogleTest assertions inside `body` count for the calling test. Threads `body` starts inherit
/// the namespace.
void runInNetworkNamespace(const std::function<void()>& body);
