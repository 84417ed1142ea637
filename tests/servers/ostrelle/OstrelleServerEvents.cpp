/** @brief The test server's event log. */
#include "tests/servers/ostrelle/OstrelleServerEvents.h"

#include <chrono>

OstrelleServerEvents::OstrelleServerEvents(const std::string& path) : m_path(path) {
    if (!path.empty()) {
        m_file = std::fopen(path.c_str(), "ae");
    }
}

OstrelleServerEvents::~OstrelleServerEvents() {
    if (m_file) {
        std::fclose(m_file);
    }
}

void OstrelleServerEvents::write(const std::string& line) {
    // Seconds since the server started, so a test can see how long a step took.
    static const auto start = std::chrono::steady_clock::now();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::scoped_lock lock(m_lock);
    std::fprintf(stdout, "%.3f %s\n", elapsed, line.c_str());
    std::fflush(stdout);
    if (m_file) {
        std::fprintf(m_file, "%.3f %s\n", elapsed, line.c_str());
        std::fflush(m_file);
    }
}
