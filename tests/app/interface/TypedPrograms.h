/** @brief Other programs the user types into during the X session tests, and the typist. */
#pragma once

#include "tests/app/interface/XSession.h"

#include <QProcess>

namespace xsession {

/// A program the user types into, titled `title`:
/// - `editor`: a Qt text editor (the prompt race probe's "notes"), which tells the window manager
///   when its user last pressed a key or a button (`_NET_WM_USER_TIME`), as Qt and GTK programs
///   do;
/// - `plainWindow`: one plain X window (the plain window probe), which tells nothing, as xterm and
///   Tk programs do.
class TypedProgram {
public:
    enum class Kind { editor, plainWindow };

    TypedProgram(const QProcessEnvironment& environment, Kind kind, const QString& title)
        : m_kind(kind),
          m_program(kind == Kind::editor ? QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE)
                                         : QString::fromLatin1(PATHMOOR_PLAIN_WINDOW_PROBE),
                    kind == Kind::editor ? QStringList{QStringLiteral("notes"), title}
                                         : QStringList{title},
                    environment),
          m_title(title) {}

    SessionProgram& program() { return m_program; }
    QString title() const { return m_title; }
    /// How many keys it took (characters in the editor); -1 before the first.
    int holds() {
        const QString count = m_program.lastLineStartingWith(
            m_kind == Kind::editor ? QStringLiteral("NOTES ") : QStringLiteral("KEYS "));
        return count.isEmpty() ? -1 : count.toInt();
    }
    /// Its X window once it is on screen; empty when it did not come.
    QString window(const XSession& session) {
        if (!eventually(
                [&] { return m_program.lines().contains(QStringLiteral("SHOWN ") + m_title); })) {
            return {};
        }
        QString found;
        eventually([&] {
            found = session
                        .xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                  QStringLiteral("--name"), QLatin1Char('^') + m_title + u'$'})
                        .value_or(QString())
                        .section(QLatin1Char('\n'), 0, 0);
            return !found.isEmpty();
        });
        return found;
    }

private:
    const Kind m_kind;
    SessionProgram m_program;
    const QString m_title;
};

inline const char* kindName(TypedProgram::Kind kind) {
    return kind == TypedProgram::Kind::editor ? "Editor" : "PlainWindow";
}

/// Prose with spaces and line ends (Return), each of which could press a button of a window that
/// took the keyboard: lower case, so that every character is one key.
inline const QString kProseLine = QStringLiteral("the quick brown fox jumps over the lazy dog");

/// A typist at the keyboard: types lines of prose into whichever window has the keyboard, each
/// ended by Return, a key every 50 ms, in a process of its own (the typist probe), so that the test
/// watches meanwhile. One process types every line: a busy machine starts no program between two
/// keys, which would make a rest the user never took.
class Typist {
public:
    explicit Typist(const QProcessEnvironment& environment) {
        m_process.setProcessEnvironment(environment);
    }
    ~Typist() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;

    /// Starts typing `lines` lines at once.
    void type(int lines, const QString& line = kProseLine) { start(lines, line, {}); }
    /// Gets ready to type `lines` lines from the moment the window manager gives the keyboard to
    /// another window than the one that has it now, as a user who types on without having seen it
    /// move; returns once ready, true when it is.
    bool typeWhenTheKeyboardMoves(int lines, const QString& line = kProseLine) {
        start(lines, line, {QStringLiteral("--when-the-keyboard-moves")});
        return eventually([&] {
            m_process.waitForReadyRead(100);
            m_said += m_process.readAllStandardOutput();
            return m_said.contains("WAITING\n");
        });
    }
    /// Waits until the typing is over; true when it is, and every key was typed.
    bool waitForFinished() {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(120000)) {
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    /// How many keys it has been asked to type so far.
    int keys() const { return m_keys; }

private:
    void start(int lines, const QString& line, const QStringList& options) {
        m_said.clear();
        m_process.start(QString::fromLatin1(PATHMOOR_TYPIST_PROBE),
                        QStringList{QString::number(lines), line} + options);
        m_keys += lines * (static_cast<int>(line.size()) + 1);
    }

    QProcess m_process;
    QByteArray m_said;
    int m_keys = 0;
};

} // namespace xsession
