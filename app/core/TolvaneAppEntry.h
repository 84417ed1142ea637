/** @brief The program's command line: the helper-installation paths that run before any window. */
#pragma once

#include "app/core/StartupHooks.h"
#include "framework/core/QFError.h"

#include <QStringList>

#include <chrono>
#include <optional>

/// Options are pairs of arguments, "-name value", read the way settings are: a boolean counts
/// when its value is YES.
///
/// - "-installHelperTool YES": install the helper and exit 0; when nothing was installed, say why
///   on the standard error and exit 1.
/// - "-automaticInstallHelperTool YES -helperPid <pid>" with a positive pid: the helper's own
///   self-update started this copy; wait (at most ten 1 s probes) for that helper to end, install
///   the helper, delete this copy and the helper's folder around it, and exit 0.
///
/// Every other argument is a connection file to open. An argument that begins with "-" and is no
/// option of the application's is refused, whatever follows, and so is an option without its
/// value: the program is set-group-ID, and Qt reads options of its own from a command line that
/// load plug-ins, themes, styles and style sheets from where they name. Qt is given none of these
/// arguments (see main), and the user learns at once that an option does nothing.
///
/// Thread contract: main thread, before the application's event loop.
class TolvaneAppEntry {
public:
    struct Options {
        bool installHelperTool = false;
        bool automaticInstallHelperTool = false;
        qint64 helperPid = 0;
        /// Connection files to open: the arguments that are neither an option nor its value.
        QStringList files;
    };

    /// The options and files of `arguments`, whose first is the program's name; an error naming
    /// the argument that is refused.
    static QFResult<Options> parse(const QStringList& arguments);
    /// How to start the program, in one line.
    static QString usage();
    /// The options of `arguments`; none after the refusal and `usage` went to standard error.
    static std::optional<Options> optionsOrUsage(const QStringList& arguments);

    /// The exit status when an install path ran; none when the application should run.
    static std::optional<int>
    runInstallPaths(const Options& options, StartupHooks& hooks,
                    std::chrono::milliseconds probeInterval = std::chrono::milliseconds(1000));

    /// True only for the temporary copy the helper made to update itself: this process runs as
    /// root, and `bundlePath` is a root-owned "<name>.app" folder inside a root-owned
    /// "update.XXXXXX" folder. Any other folder is never deleted.
    static bool isHelperUpdateCopy(const QString& bundlePath);
};
