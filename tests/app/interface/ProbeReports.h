/** @brief What the probes of the X session tests say about their windows on standard output. */
#pragma once

#include "app/interface/windows/PromptFocus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace probe {

/// One line on standard output, at once.
inline void report(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

/// The visible top-level window titled `title`; null when there is none.
inline QWidget* windowTitled(const QString& title) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowTitle() == title) {
            return window;
        }
    }
    return nullptr;
}

/// "XID <object name, or else class> <X window id>".
inline QString windowIdLine(QWidget& window) {
    return QStringLiteral("XID %1 %2")
        .arg(window.objectName().isEmpty() ? QString::fromLatin1(window.metaObject()->className())
                                           : window.objectName())
        .arg(window.windowHandle() != nullptr ? window.windowHandle()->winId() : 0);
}

inline void reportWindowId(QWidget& window) {
    report(windowIdLine(window));
}

/// "SHOWN <title>"; "XID <object name, or else class> <X window id>"; "NOTICE <title> <text>" for
/// the notice it shows; "BUTTON <title> <name> <x> <y>" with the screen centre of each button,
/// named by its object name or else its text; and "ARMED <title>" once it has been on screen long
/// enough to take clicks. All but the last in one write, with the probe's own `more` lines after
/// them, so that a test that has read "SHOWN" has read the window's other lines too.
inline void reportShown(QWidget& window, const QStringList& more = {}) {
    const QString title = window.windowTitle();
    QTimer::singleShot(PromptFocus::kArmMilliseconds, &window,
                       [title] { report(QStringLiteral("ARMED ") + title); });
    QStringList lines{QStringLiteral("SHOWN ") + title, windowIdLine(window)};
    if (const auto* notice = window.findChild<QLabel*>(QStringLiteral("focusNotice"));
        notice != nullptr && notice->isVisible()) {
        lines.append(QStringLiteral("NOTICE %1 %2").arg(title, notice->text()));
    }
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (button->isVisible()) {
            const QPoint centre = button->mapToGlobal(button->rect().center());
            lines.append(QStringLiteral("BUTTON %1 %2 %3 %4")
                             .arg(title, button->objectName().isEmpty() ? button->text()
                                                                        : button->objectName())
                             .arg(centre.x())
                             .arg(centre.y()));
        }
    }
    report((lines + more).join(QLatin1Char('\n')));
}

/// Runs `shown` once for each titled top-level window (with `untitledToo`, each one but menus and
/// tool tips) as soon as it is on screen, while it lives, and says "XID <name> <X window id>"
/// again when a window is made anew (a change of its flags does it).
class ShownWindows {
public:
    explicit ShownWindows(std::function<void(QWidget&)> shown, bool untitledToo = false)
        : m_shown(std::move(shown)), m_untitledToo(untitledToo) {
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start(20);
    }

private:
    void poll() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || window->windowHandle() == nullptr ||
                !window->windowHandle()->isExposed() ||
                (m_untitledToo
                     ? window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip
                     : window->windowTitle().isEmpty())) {
                continue;
            }
            const WId id = window->windowHandle()->winId();
            if (const auto known = m_seen.constFind(window); known != m_seen.cend()) {
                if (*known != id) {
                    m_seen.insert(window, id);
                    reportWindowId(*window);
                }
                continue;
            }
            m_seen.insert(window, id);
            // A later window may be made at the same address.
            QObject::connect(window, &QObject::destroyed, &m_poll,
                             [this, window] { m_seen.remove(window); });
            m_shown(*window);
        }
    }

    std::function<void(QWidget&)> m_shown;
    const bool m_untitledToo;
    QHash<QWidget*, WId> m_seen;
    QTimer m_poll;
};

/// Runs `go` once the line "GO" comes on standard input, while it lives.
class OnGo {
public:
    explicit OnGo(std::function<void()> go) : m_go(std::move(go)) {
        QObject::connect(&m_input, &QSocketNotifier::activated, [this] {
            char line[64];
            const ssize_t got = ::read(STDIN_FILENO, line, sizeof line);
            m_input.setEnabled(false);
            if (got > 0 && QByteArray(line, static_cast<int>(got)).startsWith("GO")) {
                m_go();
            }
        });
    }

private:
    std::function<void()> m_go;
    QSocketNotifier m_input{STDIN_FILENO, QSocketNotifier::Read};
};

} // namespace probe
