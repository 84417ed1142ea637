/** @brief The one check of tests that need root: without it they skip themselves. */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

/// For a test body or a fixture's SetUp: skips the test unless it runs as root, returning from the
/// calling function. Stream the reason into it: `REQUIRE_ROOT() << "needs root for a namespace";`.
/// The suites' CMake scan labels every test that uses it (or whose fixture does) "root".
#define REQUIRE_ROOT()                                                                             \
    if (::geteuid() == 0) {                                                                        \
    } else                                                                                         \
        GTEST_SKIP()
