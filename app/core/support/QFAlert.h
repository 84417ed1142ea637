/** @brief One modal alert: what it shows and how the user answered. */
#pragma once

#include <QString>

/// Response codes as the alerts report them: the first, second and third button.
enum : int { kAlertFirstButton = 1000, kAlertSecondButton = 1001, kAlertThirdButton = 1002 };

struct QFAlertRequest {
    QString title;
    QString text;
    QString firstButton; ///< null: not shown (without any button one default button answers 1000)
    QString secondButton;
    QString thirdButton;
    bool showsSuppression = false;
    QString suppressionText; ///< null: the platform's default text
};

struct QFAlertAnswer {
    int response = kAlertFirstButton;
    bool suppressed = false; ///< the suppression box was ticked

    /// The answer of `request` closed without a choice (the application quits): its second button
    /// when it has one, else its first. Every alert of the application puts the choice that
    /// changes nothing second ("Quit" beside "Install", "Do Not Move", "Ignore").
    static QFAlertAnswer dismissed(const QFAlertRequest& request) {
        return {request.secondButton.isNull() ? kAlertFirstButton : kAlertSecondButton, false};
    }
};

/// Shows an alert modally and returns the user's answer; called on the main thread only. The
/// widget implementation lives with the windows; core code reaches it only through `QFAlerts`.
class QFAlertPresenter {
public:
    virtual ~QFAlertPresenter() = default;
    virtual QFAlertAnswer present(const QFAlertRequest& request) = 0;
    /// Closes every alert it has open; each `present` returns `QFAlertAnswer::dismissed`.
    virtual void dismissAll() {}
};
