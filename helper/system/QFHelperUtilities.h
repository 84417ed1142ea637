/** @brief The helper's small shared operations: programs, OS version, DNS flush, names, folders. */
#pragma once

#include "framework/platform/resolver/QFResolverBackend.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>

/// The helper object keeps one instance. Every operation may run on any thread; the program runners
/// block their thread for the program's whole run.
class QFHelperUtilities {
public:
    /// Where the system facts are read; tests point these at files they made. (The OS version
    /// comes from the os-release file of the paths table, see QFPlatform.)
    struct Options {
        QFResolverBackend::Probe resolver = QFResolverBackend::defaultProbe();
        QString kernelModulesFolder = QStringLiteral("/sys/module");
        QString temporaryFolder; ///< empty: the process's temporary folder ($TMPDIR, else /tmp)
    };

    /// File attributes to set; an empty field is left as it is.
    struct FileAttributes {
        std::optional<mode_t> permissions;
        std::optional<uid_t> ownerAccountID;
        std::optional<gid_t> groupOwnerAccountID;
    };

    QFHelperUtilities();
    explicit QFHelperUtilities(Options options);

    /// Runs `program` with standard output and standard error on one pipe, reads it to its end
    /// and waits for the exit. The exit status (the signal number when a signal ended it), or -1
    /// when the program could not be started. With `output`, it receives the output split at
    /// "\n" (a final line feed gives a last, empty line); malformed UTF-8 is decoded with
    /// replacement characters.
    static int runTask(const QString& program, const QStringList& withArguments,
                       QStringList* output = nullptr);
    /// The output lines, or none when the program could not be started.
    static std::optional<QStringList> runTaskAndReturnOutput(const QString& program,
                                                             const QStringList& withArguments);

    /// "major.minor.bugfix" of the running OS (VERSION_ID of os-release; missing parts are 0,
    /// an unreadable file gives "0.0.0"). Read once per process.
    static QString operatingSystemVersion();
    /// True when the running OS is `version` or newer; digit runs compare by value.
    static bool isOperatingSystemAtLeastVersion(const QString& version);
    /// Flushes systemd-resolved's cache with `resolvectl flush-caches` when it runs.
    void flushDNS();
    /// True when the kernel module `identifier` is loaded (or built in with a sysfs entry).
    bool isKextLoaded(const QString& identifier) const;
    /// True when the whole name is lower-case letters followed by digits, at most 15 characters
    /// (the kernel's limit), so it is safe in settings and program arguments.
    static bool validNetworkInterface(const QString& name);
    /// `validNetworkInterface`, and an interface of that name exists: the check for a name that
    /// is about to go into a store key, a route or a kernel setting of a live interface.
    static bool existingNetworkInterface(const QString& name);
    /// Sets `attributes` on `path` and on everything below it. Symbolic links are never followed
    /// (a link planted in the tree cannot redirect a change made as root); they get only the
    /// owner. Failures are ignored item by item; a missing path does nothing.
    static void recursivelySetAttributes(const FileAttributes& attributes, const QString& path);
    /// A new folder (mode 0700) made from `nameTemplate`, which ends in "XXXXXX", in the
    /// temporary folder; none when it could not be made.
    std::optional<QString> getTemporaryDirectory(const QString& nameTemplate) const;
    /// The lines that contain `text` (case-sensitive), in their order.
    static QStringList simpleGrep(const QString& text, const QStringList& withData);

private:
    const Options m_options;
};
