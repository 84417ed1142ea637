/** @brief An earlier run of the application that crashed, leaving its report pending. */
#pragma once

#include "framework/platform/crash/QFCrashReporter.h"
#include "tests/support/Eventually.h"

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/// A child process that enables the crash capture in `folder`, as the application does at start,
/// and dies of SIGSEGV: its report waits there. Fails the test when it did not die so (call
/// through ASSERT_NO_FATAL_FAILURE). Forked, so the test keeps its own signal handlers.
inline void crashACapturingProcess(const QString& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (QFCrashReporter(folder).enableCrashReporter().failed()) {
            ::_exit(3);
        }
        ::raise(SIGSEGV);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                           std::chrono::seconds(30)));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
}
