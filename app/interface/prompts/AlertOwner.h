/** @brief The window the alerts of a user's action belong to. */
#pragma once

#include <QPointer>
#include <QWidget>

/// While one lives, an alert that opens on the main thread belongs to `window`, the window whose
/// action runs: an import's alerts come after its file dialog has closed, before the window the
/// dialog came from has the keyboard again, and went over whichever window of the application
/// was in front (the details window) instead. Scopes nest; the innermost wins. A modal window
/// (a sheet the action opened) still owns its own alerts.
///
/// Thread contract: main thread only.
class AlertOwner {
public:
    explicit AlertOwner(QWidget* window);
    ~AlertOwner();
    AlertOwner(const AlertOwner&) = delete;
    AlertOwner& operator=(const AlertOwner&) = delete;

    /// The window of the innermost living scope; null outside any, or when it has gone.
    static QWidget* current();

private:
    QPointer<QWidget> m_window;
    AlertOwner* m_outer;
};
