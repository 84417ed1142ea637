// The hardening a client of the helper takes on, each in a child of its own (neither can be
// undone).
#include "framework/platform/process/QFProcessHardening.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

/// Runs `work` in a forked child; the child's exit status (127 when `work` threw or the fork
/// failed to report).
int inChild(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 127;
    }
    return WEXITSTATUS(status);
}

/// 0 when fresh memory can be written and then run; otherwise which step the kernel refused.
int copyCodeIntoMemory() {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* writable = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (writable == MAP_FAILED) {
        return 1;
    }
    ::munmap(writable, static_cast<size_t>(page));
    void* code = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) {
        return 2;
    }
    const unsigned char ret = 0xc3;
    std::memcpy(code, &ret, 1);
    return ::mprotect(code, static_cast<size_t>(page), PROT_READ | PROT_EXEC) == 0 ? 0 : 3;
}

TEST(QFProcessHardeningTest, ANonDumpableProcessStaysSo) {
    EXPECT_EQ(inChild([] {
                  const QFStatus made = QFProcessHardening::makeNonDumpable();
                  return made.failed() ? 1 : ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
              }),
              0);
}

// Code copied into memory is refused; libraries mapped from their files still load, and the
// programs the process starts may still make code of their own (a browser, a JIT).
TEST(QFProcessHardeningTest, OnlyCodeMappedFromFilesRunsOnceExecutableMemoryGainIsRefused) {
    const int status = inChild([] {
        const QFStatus refused = QFProcessHardening::refuseExecutableMemoryGain();
        if (refused.failed()) {
            return QFProcessHardening::isUnknownToThisKernel(refused.error()) ? 11 : 10;
        }
        if (copyCodeIntoMemory() == 0) {
            return 12;
        }
        // A library not yet loaded by the test program, mapped from its file.
        if (::dlopen("libutil.so.1", RTLD_NOW) == nullptr) {
            return 13;
        }
        if (inChild(copyCodeIntoMemory) != 0) {
            return 14;
        }
        // Asking again, as a second start would, still holds.
        return QFProcessHardening::refuseExecutableMemoryGain().ok() ? 0 : 15;
    });
    if (status == 11) {
        GTEST_SKIP() << "this kernel cannot refuse executable memory to a process alone (6.7+)";
    }
    EXPECT_EQ(status, 0) << "10: an error, 12: code was copied into memory and made executable, "
                            "13: a library did not load, 14: a child was refused, 15: a second "
                            "request failed";
}

} // namespace
