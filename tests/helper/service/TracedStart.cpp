/** @brief Starts a program traced from its exec on, as an attacker of its user would. */
// usage: traced_start PROGRAM [ARGUMENT]...
//
// The child asks to be traced (PTRACE_TRACEME) and execs PROGRAM; at the stop the exec brings,
// this parent could write into the new program's memory (the loader's entry point), since the
// exec happened under its eyes; it only lets go, and the program runs on untraced. Exits with
// the program's status. A tracer without CAP_SYS_PTRACE keeps the kernel from applying a
// set-user-ID or set-group-ID bit of PROGRAM: what the helper must see through.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT]...\n", argv[0]);
        return 2;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            std::perror("ptrace");
            ::_exit(2);
        }
        ::execv(argv[1], argv + 1);
        std::perror("execv");
        ::_exit(2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SIGTRAP) {
        std::fprintf(stderr, "no exec stop\n");
        return 2;
    }
    if (::ptrace(PTRACE_DETACH, child, nullptr, nullptr) != 0) {
        std::perror("ptrace detach");
        return 2;
    }
    if (::waitpid(child, &status, 0) != child) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
