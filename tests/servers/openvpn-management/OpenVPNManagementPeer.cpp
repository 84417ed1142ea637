/** @brief Plays the OpenVPN program's side of the management interface for tests: listens on the
 *  unix socket given by "--management <path> unix", sends the private notifications of a script
 *  and reports every answer, with what the descriptor passed beside it is. */
//
// Written from the management protocol alone (no code of the helper): lines end in "\n"; the
// helper's answers to the private notifications are "control-response ...\n", a descriptor
// travelling beside the answer as SCM_RIGHTS.
//
// Usage: openvpn_management_peer --management PATH unix --script FILE --report FILE [other
// OpenVPN options, ignored]. Without --script and --report, the environment variables
// OPENVPN_PEER_SCRIPT and OPENVPN_PEER_REPORT name them (for a peer started under another's
// command line). The report begins with "argv <arguments>" and "cwd <folder>". Script lines:
//   say TEXT      print TEXT on standard output (the helper relays it)
//   send TEXT     send TEXT and a line feed on the management connection
//   sendraw HEX   send the bytes HEX (no line feed added)
//   expect        read one line from the helper and report it: "line <text> fd=<kind> if=<name>"
//   hold          read lines (each reported) until one begins with "hold release"
//   relay PATH    listen on the unix socket PATH for the descriptor of the far side of the tunnel
//                 and move datagrams both ways between it and the descriptor of the last "expect"
//                 (the socket filter), as the program moves a tunnel's packets through its filter
//   unrelay       stop moving them and close both
//   close         close the management connection (the program keeps running)
//   wait          sleep until a signal ends the program
//   exit N        exit with status N
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_connection = -1;
std::string g_pending; // bytes read after the last line
std::vector<int> g_descriptors;
int g_lastDescriptor = -1; // the descriptor the last "expect" received
std::thread g_relay;
int g_relayStop[2] = {-1, -1};
FILE* g_report = nullptr;

void report(const std::string& text) {
    std::fprintf(g_report, "%s\n", text.c_str());
    std::fflush(g_report);
}

/// What a received descriptor is: "tun" (with its interface), "socket-dgram", "socket-stream",
/// "other"; "none" when no descriptor came.
std::string describe(int fd, std::string* interfaceName) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == "/dev/net/tun") {
        ifreq request = {};
        if (ioctl(fd, TUNGETIFF, &request) == 0) {
            *interfaceName = request.ifr_name;
        }
        return "tun";
    }
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0) {
        return type == SOCK_DGRAM ? "socket-dgram" : "socket-stream";
    }
    return "other";
}

/// Reads what `socket` has (within 10 s), collecting passed descriptors; 0 or less when the
/// connection ended, failed or stayed silent.
ssize_t receive(int socket, char* data, size_t size) {
    pollfd waiter = {socket, POLLIN, 0};
    if (poll(&waiter, 1, 10000) != 1) {
        return 0;
    }
    iovec block = {data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                g_descriptors.push_back(fd);
            }
        }
    }
    return got;
}

/// One line from the helper (without its line feed), collecting passed descriptors; false when
/// the connection ended or 10 s passed.
bool readLine(std::string* line) {
    for (;;) {
        const size_t end = g_pending.find('\n');
        if (end != std::string::npos) {
            *line = g_pending.substr(0, end);
            g_pending.erase(0, end + 1);
            return true;
        }
        char data[4096];
        const ssize_t got = receive(g_connection, data, sizeof data);
        if (got <= 0) {
            return false;
        }
        g_pending.append(data, static_cast<size_t>(got));
    }
}

void expectLine() {
    std::string line;
    if (!readLine(&line)) {
        report("eof");
        return;
    }
    std::string kind = "none";
    std::string interfaceName;
    if (!g_descriptors.empty()) {
        kind = describe(g_descriptors.back(), &interfaceName);
        if (g_descriptors.size() > 1) {
            kind += "+" + std::to_string(g_descriptors.size() - 1);
        }
        // Kept open, as the program keeps its tunnel: the test sees the device while it runs.
        g_lastDescriptor = g_descriptors.back();
        g_descriptors.clear();
    }
    report("line " + line + " fd=" + kind + " if=" + interfaceName);
}

/// Listens on the unix socket `path` for one connection (10 s at most) and returns the
/// descriptor it sends; -1 when none came.
int receiveDescriptor(const std::string& path) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int received = -1;
    pollfd waiter = {listener, POLLIN, 0};
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 1) == 0 && poll(&waiter, 1, 10000) == 1) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char data[64];
        g_descriptors.clear();
        if (connection >= 0 && receive(connection, data, sizeof data) > 0 &&
            !g_descriptors.empty()) {
            received = g_descriptors.back();
        }
        g_descriptors.clear();
        close(connection);
    }
    close(listener);
    unlink(path.c_str());
    return received;
}

void relayPackets(int filter, int far, int stop) {
    std::vector<char> packet(65536);
    for (;;) {
        pollfd waiters[3] = {{filter, POLLIN, 0}, {far, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(waiters, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waiters[2].revents != 0) {
            return;
        }
        const int ends[2][2] = {{filter, far}, {far, filter}};
        for (int i = 0; i < 2; ++i) {
            if ((waiters[i].revents & (POLLERR | POLLNVAL)) != 0) {
                return;
            }
            if ((waiters[i].revents & POLLIN) != 0) {
                const ssize_t length = recv(ends[i][0], packet.data(), packet.size(), 0);
                if (length > 0) {
                    send(ends[i][1], packet.data(), static_cast<size_t>(length), MSG_NOSIGNAL);
                }
            }
        }
    }
}

void startRelay(const std::string& path) {
    const int far = receiveDescriptor(path);
    if (far < 0 || g_lastDescriptor < 0 || g_relay.joinable() || pipe(g_relayStop) != 0) {
        report("relay-failed");
        return;
    }
    const int filter = g_lastDescriptor;
    g_relay = std::thread([filter, far] {
        relayPackets(filter, far, g_relayStop[0]);
        close(far);
        close(filter);
    });
    report("relaying");
}

void stopRelay() {
    if (!g_relay.joinable()) {
        return;
    }
    const char stop = 1;
    (void)!write(g_relayStop[1], &stop, 1);
    g_relay.join();
    close(g_relayStop[0]);
    close(g_relayStop[1]);
    g_lastDescriptor = -1;
    report("unrelayed");
}

bool sendText(const std::string& bytes) {
    return send(g_connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::string scriptPath;
    std::string reportPath;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--management") {
            socketPath = argv[++i];
        } else if (option == "--script") {
            scriptPath = argv[++i];
        } else if (option == "--report") {
            reportPath = argv[++i];
        }
    }
    if (scriptPath.empty() && std::getenv("OPENVPN_PEER_SCRIPT") != nullptr) {
        scriptPath = std::getenv("OPENVPN_PEER_SCRIPT");
    }
    if (reportPath.empty() && std::getenv("OPENVPN_PEER_REPORT") != nullptr) {
        reportPath = std::getenv("OPENVPN_PEER_REPORT");
    }
    g_report = std::fopen(reportPath.c_str(), "a");
    if (g_report == nullptr || socketPath.empty()) {
        return 2;
    }
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        arguments += std::string(i > 1 ? " " : "") + argv[i];
    }
    report("argv " + arguments);
    char folder[4096] = {};
    report(std::string("cwd ") + (getcwd(folder, sizeof folder) != nullptr ? folder : "?"));
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    unlink(socketPath.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        report("listen-failed");
        return 3;
    }
    pollfd waiter = {listener, POLLIN, 0};
    if (poll(&waiter, 1, 10000) != 1) {
        report("no-client");
        return 4;
    }
    g_connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    unlink(socketPath.c_str());
    report("connected");

    std::ifstream script(scriptPath);
    std::string entry;
    while (std::getline(script, entry)) {
        const size_t space = entry.find(' ');
        const std::string verb = entry.substr(0, space);
        const std::string rest =
            space == std::string::npos ? std::string() : entry.substr(space + 1);
        if (verb == "say") {
            std::printf("%s\n", rest.c_str());
            std::fflush(stdout);
        } else if (verb == "send") {
            sendText(rest + "\n");
        } else if (verb == "sendraw") {
            sendText(fromHex(rest));
        } else if (verb == "expect") {
            expectLine();
        } else if (verb == "hold") {
            std::string line;
            while (readLine(&line)) {
                report("line " + line);
                if (line.rfind("hold release", 0) == 0) {
                    break;
                }
            }
        } else if (verb == "relay") {
            startRelay(rest);
        } else if (verb == "unrelay") {
            stopRelay();
        } else if (verb == "close") {
            report("closed"); // first: the helper may end the program as soon as it sees the close
            close(g_connection);
            g_connection = -1;
        } else if (verb == "wait") {
            for (;;) {
                pause();
            }
        } else if (verb == "exit") {
            stopRelay();
            report("exit");
            return std::atoi(rest.c_str());
        }
    }
    // The end of the script: stay until the helper closes the connection, like the program.
    std::string line;
    while (g_connection >= 0 && readLine(&line)) {
        report("line " + line);
    }
    stopRelay();
    report("exit");
    return 0;
}
