/** @brief A real X session for window tests: Xvfb on a display it picks itself, a window manager
 *  (openbox), a tray host (trayer) when asked, and xdotool to drive the pointer and the keyboard
 *  as a user would. */
#pragma once

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QStandardPaths>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace xsession {

using namespace std::chrono_literals;

/// How long a step of the session may take: on a loaded machine (many sessions starting at once,
/// each server probing display numbers in turn) starting the server, the tray host or a program
/// takes well over 15 seconds. Only a failing step waits this long.
inline constexpr std::chrono::seconds kStepLimit{60};

/// Polls `condition` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kStepLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

/// The first of `tools` that is not installed; none when all are.
inline std::optional<QString> missingTool(const QStringList& tools) {
    for (const QString& tool : tools) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            return tool;
        }
    }
    return std::nullopt;
}

/// This process's environment for a program of the session, its data, settings and runtime
/// folders under `root` so that nothing of the user's own is read or written, on the X platform.
inline QProcessEnvironment environmentUnder(const QString& root) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

/// A program of the session, ended (and waited for) with the session.
class SessionProgram {
public:
    /// Runs in `workingDirectory` when given, else in the test's own.
    SessionProgram(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& environment, const QString& workingDirectory = {}) {
        m_process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty()) {
            m_process.setWorkingDirectory(workingDirectory);
        }
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, arguments);
        m_process.waitForStarted(5000);
    }
    ~SessionProgram() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }
    SessionProgram(const SessionProgram&) = delete;
    SessionProgram& operator=(const SessionProgram&) = delete;

    /// The standard output so far, collected line by line.
    QStringList lines() {
        m_process.waitForReadyRead(20);
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    /// What it printed so far on both outputs, for a failure's message.
    std::string transcript() {
        return (lines().join(QLatin1Char('\n')) + QStringLiteral("\nerrors:\n") + errors())
            .toStdString();
    }
    /// The last line so far that begins with `prefix`, without the prefix; empty when none.
    QString lastLineStartingWith(const QString& prefix) {
        QString found;
        for (const QString& line : lines()) {
            if (line.startsWith(prefix)) {
                found = line.mid(prefix.size());
            }
        }
        return found;
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    /// Writes `line` and a line feed to the program's standard input.
    bool writeLine(const QByteArray& line) {
        m_process.write(line + '\n');
        return m_process.waitForBytesWritten(5000);
    }
    /// Waits until the program has ended, at most `limit`; true when it has.
    bool waitForExit(std::chrono::milliseconds limit) {
        return m_process.state() == QProcess::NotRunning ||
               m_process.waitForFinished(static_cast<int>(limit.count()));
    }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }
    /// Asks the program to end with SIGTERM, as a session that ends does.
    void terminate() { m_process.terminate(); }
    /// The program has ended on its own with status 0, not by a signal.
    bool endedCleanly() const {
        return m_process.state() == QProcess::NotRunning &&
               m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
    QString m_output;
};

/// Xvfb and openbox, ended with the object. `environment` gains DISPLAY once `start` succeeded.
class XSession {
public:
    /// A screen of `screen` pixels once started.
    explicit XSession(QProcessEnvironment& environment, QSize screen = QSize(800, 600))
        : m_environment(environment), m_screen(screen) {}

    /// Starts the server on a free display and the window manager; false when the server did not
    /// tell its display or the manager did not take the screen over.
    bool start() {
        // The X server picks a free display and tells its number. It never resets: a server
        // resets when its last client leaves (a client of an earlier session that had the same
        // number, say), and a client connecting meanwhile is dropped; openbox then failed to open
        // the display. Without key repeat: on a busy machine a typed key's release can reach the
        // server late enough to repeat the key.
        m_server = std::make_unique<SessionProgram>(
            QStringLiteral("Xvfb"),
            QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("%1x%2x24").arg(m_screen.width()).arg(m_screen.height()),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-noreset"), QStringLiteral("-r")},
            m_environment);
        QString display;
        if (!eventually([&] {
                const QStringList lines = m_server->lines();
                display = lines.isEmpty() ? QString() : lines.constFirst().trimmed();
                return !display.isEmpty();
            })) {
            return false;
        }
        m_environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + display);
        m_windowManager = std::make_unique<SessionProgram>(
            QStringLiteral("openbox"), QStringList{QStringLiteral("--sm-disable")}, m_environment);
        // A window mapped while the manager is still starting is adopted (unmapped, framed and
        // mapped again) once it takes the screen over; programs start only after that, so no test
        // races the adoption.
        return eventually([&] {
            return xdotool({QStringLiteral("search"), QStringLiteral("--classname"),
                            QStringLiteral("openbox")})
                .has_value();
        });
    }
    QString serverErrors() { return m_server ? m_server->errors() : QString(); }

    /// Starts a tray host (trayer) along the screen's top edge, as a desktop's panel holds status
    /// icons, and, with `reserveItsStrip`, keeps windows off its strip as a panel does (the
    /// window manager's work area then leaves it out); false when it did not come up.
    bool startTrayHost(bool reserveItsStrip = false) {
        m_trayHost = std::make_unique<SessionProgram>(
            QStringLiteral("trayer"),
            QStringList{QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                        QStringLiteral("right"), QStringLiteral("--widthtype"),
                        QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24"),
                        QStringLiteral("--SetDockType"), QStringLiteral("true"),
                        QStringLiteral("--SetPartialStrut"),
                        reserveItsStrip ? QStringLiteral("true") : QStringLiteral("false")},
            m_environment);
        return eventually([&] {
            return xdotool({QStringLiteral("search"), QStringLiteral("--class"),
                            QStringLiteral("trayer")})
                .has_value();
        });
    }
    /// The first visible window of `className` once it stays where it is (a tray host lays an
    /// icon out after taking it: it grows and realigns itself); empty when there is none.
    QString settledWindow(const QString& className) const {
        QString window;
        QString lastPlace;
        const bool settled = eventually([&] {
            window = visibleWindow(className);
            const auto place = window.isEmpty()
                                   ? std::nullopt
                                   : xdotool({QStringLiteral("getwindowgeometry"), window});
            const bool still = place && *place == lastPlace;
            lastPlace = place.value_or(QString());
            if (!still) {
                std::this_thread::sleep_for(200ms);
            }
            return still;
        });
        return settled ? window : QString();
    }

    /// Runs xdotool with `arguments` in the session; its output, or none when it failed.
    std::optional<QString> xdotool(const QStringList& arguments) const {
        QProcess tool;
        tool.setProcessEnvironment(m_environment);
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(10000) || tool.exitCode() != 0) {
            return std::nullopt;
        }
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }
    /// The first visible window whose class name is `className`; empty when there is none yet.
    QString visibleWindow(const QString& className) const {
        const auto found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--classname"), className});
        return found ? found->split(QLatin1Char('\n')).constFirst() : QString();
    }

    /// Where the window manager shows `window` (an X window id) with its frame; none while it is
    /// not framed. Read from the server, which knows the frame even when the program does not yet.
    /// The window's place on the screen is xwininfo's: xdotool's adds the window's offset in its
    /// frame once more (the title bar's height), so a window that fits looked 20 pixels lower.
    std::optional<QRect> frameOf(const QString& window) const {
        const auto run = [&](const QString& program, const QStringList& arguments) {
            QProcess tool;
            tool.setProcessEnvironment(m_environment);
            tool.start(program, arguments);
            return tool.waitForFinished(10000) && tool.exitCode() == 0
                       ? std::optional<QString>(QString::fromUtf8(tool.readAllStandardOutput()))
                       : std::nullopt;
        };
        const auto info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
        const auto frame = run(QStringLiteral("xprop"), {QStringLiteral("-id"), window,
                                                         QStringLiteral("_NET_FRAME_EXTENTS")});
        if (!info || !frame) {
            return std::nullopt;
        }
        // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
        const QRegularExpressionMatch extents =
            QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(*frame);
        if (!extents.hasMatch()) {
            return std::nullopt;
        }
        const auto value = [&](const QString& name) {
            return QRegularExpression(name + QStringLiteral(":\\s+(-?\\d+)"))
                .match(*info)
                .captured(1)
                .toInt();
        };
        const QRect client(value(QStringLiteral("Absolute upper-left X")),
                           value(QStringLiteral("Absolute upper-left Y")),
                           value(QStringLiteral("Width")), value(QStringLiteral("Height")));
        return client.adjusted(-extents.captured(1).toInt(), -extents.captured(3).toInt(),
                               extents.captured(2).toInt(), extents.captured(4).toInt());
    }

    /// Clicks the close button of `window`'s title bar, as the user closes a window: the window
    /// manager (openbox, whose title bars end in their close button) then asks its program to
    /// close it. False when the window is not framed or xdotool failed.
    bool clickCloseButton(const QString& window) const {
        std::optional<QRect> frame;
        if (!eventually([&] { return (frame = frameOf(window)).has_value(); })) {
            return false;
        }
        // The button sits a few pixels in from the frame's top right corner.
        return xdotool({QStringLiteral("mousemove"), QString::number(frame->right() - 10),
                        QString::number(frame->top() + 10), QStringLiteral("click"),
                        QStringLiteral("1")})
            .has_value();
    }

    /// Where the window manager lets windows go: the screen without the strips of panels and
    /// docks (`_NET_WORKAREA` of the root window); none while it has not said.
    std::optional<QRect> workArea() const {
        QProcess xprop;
        xprop.setProcessEnvironment(m_environment);
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")});
        if (!xprop.waitForFinished(10000) || xprop.exitCode() != 0) {
            return std::nullopt;
        }
        // "_NET_WORKAREA(CARDINAL) = x, y, width, height[, ...one for each desktop]"
        const QRegularExpressionMatch area =
            QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"))
                .match(QString::fromUtf8(xprop.readAllStandardOutput()));
        if (!area.hasMatch()) {
            return std::nullopt;
        }
        return QRect(area.captured(1).toInt(), area.captured(2).toInt(), area.captured(3).toInt(),
                     area.captured(4).toInt());
    }
    /// Saves the whole screen as a PNG file at `path`; false when it could not.
    bool screenshot(const QString& path) const {
        QProcess scrot;
        scrot.setProcessEnvironment(m_environment);
        scrot.start(QStringLiteral("scrot"), {QStringLiteral("-o"), path});
        return scrot.waitForFinished(10000) && scrot.exitCode() == 0;
    }

    enum class Turn {
        click,  ///< a click on its title bar, as the notice of a window without the keyboard asks
        altTab, ///< Alt+Tab, the keyboard alone
    };
    /// The user turns to `window` (on screen) as a user does, `how` they choose; true once it has
    /// the keyboard. (xdotool's windowactivate asks the window manager directly, as no user can.)
    bool turnTo(const QString& window, Turn how = Turn::click) const {
        const auto active = [&] {
            return xdotool({QStringLiteral("getactivewindow")}).value_or(QString()) == window;
        };
        if (how == Turn::altTab) {
            return xdotool({QStringLiteral("key"), QStringLiteral("alt+Tab")}).has_value() &&
                   eventually(active, 10s);
        }
        std::optional<QRect> frame;
        if (!eventually([&] { return (frame = frameOf(window)).has_value(); })) {
            return false;
        }
        return xdotool({QStringLiteral("mousemove"), QString::number(frame->center().x()),
                        QString::number(frame->top() + 6), QStringLiteral("click"),
                        QStringLiteral("1")})
                   .has_value() &&
               eventually(active, 10s);
    }

private:
    QProcessEnvironment& m_environment;
    const QSize m_screen;
    std::unique_ptr<SessionProgram> m_server;
    std::unique_ptr<SessionProgram> m_windowManager;
    std::unique_ptr<SessionProgram> m_trayHost;
};

} // namespace xsession
