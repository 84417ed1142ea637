/** @brief A process's memory as the kernel counts it, for tests and benchmarks that bound it.
 */
#pragma once

#include <QString>
#include <QtGlobal>

/// The bytes of a "Vm…" line ("VmRSS:", "VmHWM:") of /proc/<process>/status, where `process` is
/// a pid or "self"; -1 when the process or the line is gone.
qint64 processMemoryBytes(const QString& process, const char* field);
