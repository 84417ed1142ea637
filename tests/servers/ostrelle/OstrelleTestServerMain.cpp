/** @brief Entry point of ostrelle_test_server. */
#include "tests/servers/ostrelle/OstrelleTestServer.h"

#include <cstdio>

// Parses the command line, starts the server and runs it on the main thread. The parser's "help"
// result prints the usage to stdout with status 0; other parse errors exit with 2, a failed start
// with 1.
int main(int argc, char** argv) {
    OstrelleServerOptions options;
    if (std::string error = parseCommandLine(options, argc, argv); !error.empty()) {
        if (error == "help") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "ostrelle_test_server: %s\n%s", error.c_str(), usageText().c_str());
        return 2;
    }
    OstrelleTestServer server(std::move(options));
    if (std::string error = server.start(); !error.empty()) {
        std::fprintf(stderr, "ostrelle_test_server: %s\n", error.c_str());
        return 1;
    }
    return server.run();
}
