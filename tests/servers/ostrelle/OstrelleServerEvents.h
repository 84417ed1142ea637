/** @brief The test server's event log: one line per thing a test may want to check. */
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

/// Writes each event as one line to standard output and, when named, appended to a file, flushed
/// at once so a test can wait for it. Any thread.
class OstrelleServerEvents {
public:
    explicit OstrelleServerEvents(const std::string& path);
    ~OstrelleServerEvents();
    OstrelleServerEvents(const OstrelleServerEvents&) = delete;
    OstrelleServerEvents& operator=(const OstrelleServerEvents&) = delete;

    bool isOpen() const { return m_path.empty() || m_file != nullptr; }
    void write(const std::string& line);

private:
    std::mutex m_lock; ///< guards m_file and standard output
    std::string m_path;
    std::FILE* m_file = nullptr;
};
