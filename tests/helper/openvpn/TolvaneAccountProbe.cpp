/** @brief Runs the account operations once and prints their results, for tests that run it in a
 *  mount namespace over a copy of /etc (the account code reads the system's user database). */
#include "helper/openvpn/QFTolvaneAccount.h"

#include <cstdio>
#include <cstring>

// Arguments: "create" or "look" and, optionally, the useradd program to use.
int main(int argc, char** argv) {
    QFTolvaneAccount::Options options;
    if (argc > 2) {
        options.useraddProgram = QString::fromUtf8(argv[2]);
    }
    const QFTolvaneAccount account(options);
    const bool create = argc > 1 && std::strcmp(argv[1], "create") == 0;
    const bool created = create && account.createTolvaneUser();
    std::printf("created=%d exists=%d uid=%lld gid=%lld\n", created ? 1 : 0,
                account.tolvaneUserExists() ? 1 : 0,
                static_cast<long long>(account.tolvaneUserUID()),
                static_cast<long long>(account.tolvaneUserGID()));
    return 0;
}
