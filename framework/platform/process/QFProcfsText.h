/** @brief Pure parsers of the texts the kernel shows under /proc/<pid>: stat, maps, environ,
 * status. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <vector>

/// Each takes the whole text of one file as read and returns a value or an error; none touches
/// the file system, so they can be fuzzed. Parts of these texts are chosen by the process itself
/// (its command name, mapped file names, environment), so nothing here trusts their shape.
class QFProcfsText {
public:
    /// What an executable mapping holds.
    enum class Backing {
        File,      ///< a file the kernel mapped (map_files/ opens it)
        Kernel,    ///< code the kernel maps into processes itself: [vdso], [vsyscall], [uprobes]
        Anonymous, ///< memory no file brought: whatever the process wrote into it runs
    };
    /// One executable mapping of /proc/<pid>/maps.
    struct ExecutableMapping {
        QByteArray range; ///< "start-end" as map_files/ names the mapping's entry
        Backing backing = Backing::Anonymous;
        QByteArray path; ///< as printed; informational only, a file may have been replaced since
    };

    /// The start time (field 22 of stat: clock ticks after boot).
    static QFResult<quint64> startTimeOfStat(const QByteArray& stat);
    /// Every mapping with execute permission, in order.
    static QFResult<std::vector<ExecutableMapping>> executableMappings(const QByteArray& maps);
    /// The names of the NUL-separated "NAME=value" entries of an environment block.
    static QByteArrayList environmentNames(const QByteArray& environ);
    /// The "TracerPid:" value of status: 0 when nobody traces the process.
    static QFResult<qint64> tracerPid(const QByteArray& status);
    /// The effective user id: the second of the four ids of the "Uid:" line of status.
    static QFResult<quint32> effectiveUserId(const QByteArray& status);
};
