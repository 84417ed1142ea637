/** @brief The test server's event log. */
#include "tests/servers/OstrelleServerEvents.h"

// Prints each line to standard output and, if a path was given and could be opened, appends it to
// that file, flushing both under one lock so that concurrent lines stay whole.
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
    std::scoped_lock lock(m_lock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    if (m_file) {
        std::fprintf(m_file, "%s\n", line.c_str());
        std::fflush(m_file);
    }
}
