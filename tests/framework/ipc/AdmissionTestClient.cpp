/** @brief A command-channel client for admission tests: sends requests, prints each reply's status.
 */
// usage: admission_test_client (--socket PATH | --fd N) [--wait-stdin] [--dlopen LIBRARY]
//                              [COMMAND[=JSON content]]... [--exec PROGRAM ARGUMENT...]
//
// Prints one line per command: the reply's "status", or NOREPLY when the channel gave none.
// --wait-stdin reads one line before connecting (a test attaches a tracer meanwhile); --dlopen
// loads a library first; --exec runs PROGRAM after the commands with the channel's socket kept
// open and "--fd N" put before its arguments, as a client that execs another program would.
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

// The tests change one byte of this text after signing: the program still runs, its seal breaks.
extern const char kTamperMarker[];
const char kTamperMarker[] = "tamper-marker: the tests change one byte of this text";

int main(int argc, char** argv) {
    QString socketPath;
    int inheritedFd = -1;
    bool waitForStdin = false;
    std::vector<std::string> commands;
    int execAt = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--socket" && hasValue) {
            socketPath = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == "--fd" && hasValue) {
            inheritedFd = std::stoi(argv[++i]);
        } else if (argument == "--marker") {
            std::printf("%s\n", kTamperMarker);
        } else if (argument == "--wait-stdin") {
            waitForStdin = true;
        } else if (argument == "--dlopen" && hasValue) {
            if (!::dlopen(argv[++i], RTLD_NOW)) {
                std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
                return 2;
            }
        } else if (argument == "--exec" && hasValue) {
            execAt = i + 1;
            break;
        } else {
            commands.push_back(argument);
        }
    }
    if (waitForStdin) {
        std::string line;
        std::getline(std::cin, line);
    }

    QFFileDescriptor socket(inheritedFd);
    if (inheritedFd < 0) {
        QFResult<QFFileDescriptor> connected = QFIPCStream::connectToPath(socketPath);
        if (!connected) {
            std::fprintf(stderr, "%s\n", qPrintable(connected.error().message));
            return 2;
        }
        socket = std::move(connected).value();
    }
    // A copy without close-on-exec for the program run by --exec.
    const int kept = execAt > 0 ? ::dup(socket.get()) : -1;
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(socket), {});

    for (const std::string& command : commands) {
        const QString text = QString::fromStdString(command);
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        const QVariantMap content =
            equals < 0
                ? QVariantMap()
                : QJsonDocument::fromJson(text.mid(equals + 1).toUtf8()).object().toVariantMap();
        const auto reply = channel->sendMessage(equals < 0 ? text : text.left(equals), content);
        std::printf("%s\n", reply ? qPrintable(reply->value(QStringLiteral("status")).toString())
                                  : "NOREPLY");
        std::fflush(stdout);
    }
    if (execAt > 0) {
        std::vector<std::string> arguments = {argv[execAt], "--fd", std::to_string(kept)};
        for (int i = execAt + 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        std::vector<char*> pointers;
        for (std::string& argument : arguments) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        std::perror("execv");
        return 2;
    }
    channel->disconnect();
    return 0;
}
