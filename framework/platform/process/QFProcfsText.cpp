#include "framework/platform/process/QFProcfsText.h"

#include <cerrno>

namespace {

QFError malformed(const QString& what) {
    return QFError{QStringLiteral("posix"), EINVAL, QStringLiteral("parse ") + what};
}

/// maps pads addresses to eight digits, map_files/ names its entries without padding: a program
/// loaded low (not position-independent, at 0x400000) shows "00400000-00401000" in the one and is
/// "400000-401000" in the other.
QByteArray mapFilesName(const QByteArray& range) {
    const auto unpadded = [](QByteArray address) {
        qsizetype zeros = 0;
        while (zeros + 1 < address.size() && address.at(zeros) == '0') {
            ++zeros;
        }
        return address.mid(zeros);
    };
    const qsizetype dash = range.indexOf('-');
    return unpadded(range.left(dash)) + '-' + unpadded(range.mid(dash + 1));
}

/// A process names its anonymous memory only as "[anon:<name>]" (PR_SET_VMA_ANON_NAME), so the
/// kernel's own names cannot be worn by it.
QFProcfsText::Backing backingOf(quint64 inode, const QByteArray& path) {
    if (inode != 0) {
        return QFProcfsText::Backing::File;
    }
    static const QByteArrayList kKernelMappings = {"[vdso]", "[vsyscall]", "[uprobes]"};
    return kKernelMappings.contains(path) ? QFProcfsText::Backing::Kernel
                                          : QFProcfsText::Backing::Anonymous;
}

} // namespace

QFResult<quint64> QFProcfsText::startTimeOfStat(const QByteArray& stat) {
    // The command name (field 2) may hold spaces and parentheses: count fields after its last ')'.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    const QList<QByteArray> fields =
        nameEnd < 0 ? QList<QByteArray>() : stat.mid(nameEnd + 1).simplified().split(' ');
    // After the name come the state (field 3) ... start time (field 22): index 19 here.
    bool ok = false;
    const quint64 startTime = fields.size() > 19 ? fields.at(19).toULongLong(&ok) : 0;
    if (!ok) {
        return malformed(QStringLiteral("process stat: no start time"));
    }
    return startTime;
}

QFResult<std::vector<QFProcfsText::ExecutableMapping>>
QFProcfsText::executableMappings(const QByteArray& maps) {
    std::vector<ExecutableMapping> mappings;
    for (const QByteArray& line : maps.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        // "start-end perms offset dev inode [path]"; the path alone may hold spaces.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || fields.at(1).size() != 4 || !fields.at(0).contains('-')) {
            return malformed(QStringLiteral("process maps line"));
        }
        if (fields.at(1).at(2) != 'x') {
            continue;
        }
        bool ok = false;
        const quint64 inode = fields.at(4).toULongLong(&ok);
        if (!ok) {
            return malformed(QStringLiteral("process maps inode"));
        }
        qsizetype pathStart = 0;
        for (int i = 0; i < 5; ++i) {
            pathStart += fields.at(i).size() + 1;
        }
        const QByteArray path = line.mid(pathStart).trimmed();
        mappings.push_back(
            ExecutableMapping{mapFilesName(fields.at(0)), backingOf(inode, path), path});
    }
    return mappings;
}

QByteArrayList QFProcfsText::environmentNames(const QByteArray& environ) {
    QByteArrayList names;
    for (const QByteArray& entry : environ.split('\0')) {
        if (!entry.isEmpty()) {
            const qsizetype equals = entry.indexOf('=');
            names.append(equals < 0 ? entry : entry.left(equals));
        }
    }
    return names;
}

QFResult<qint64> QFProcfsText::tracerPid(const QByteArray& status) {
    static const QByteArray kKey("TracerPid:");
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(kKey)) {
            bool ok = false;
            const qint64 pid = line.mid(kKey.size()).trimmed().toLongLong(&ok);
            if (ok) {
                return pid;
            }
            break;
        }
    }
    return malformed(QStringLiteral("process status: no TracerPid"));
}

QFResult<quint32> QFProcfsText::effectiveUserId(const QByteArray& status) {
    static const QByteArray kKey("Uid:");
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(kKey)) {
            // Real, effective, saved and file-system ids.
            const QList<QByteArray> ids = line.mid(kKey.size()).simplified().split(' ');
            bool ok = false;
            const uint id = ids.value(1).toUInt(&ok);
            if (ok && ids.size() == 4) {
                return quint32(id);
            }
            break;
        }
    }
    return malformed(QStringLiteral("process status: no Uid"));
}
