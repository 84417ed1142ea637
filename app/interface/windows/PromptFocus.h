/** @brief Keeps what the user types for one window, of the application or of another program,
 *  from reaching a prompt. */
#pragma once

#include "app/interface/windows/DesktopFocus.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

class QDialog;
class QLabel;
class QWidget;

/// The windows that ask the user something unbidden (the credential prompts, the identity
/// chooser, the trust panel, the server authorisation window, the alerts, the crash report) are
/// prompts. Three rules hold for them:
/// - A prompt comes to the front with the keyboard only while no other prompt is in use (is the
///   application's active window), no window of another program that the user works in has the
///   keyboard, and the user is not typing elsewhere (keys no window of the application received,
///   within `kQuietMilliseconds`, as the X server tells them: `DesktopInput`). Otherwise it opens
///   beside that window, without the keyboard, and its notice says so: it names the window only
///   when it is one the user works in, and says "typing" only when keys were typed just before.
///   A prompt the user just asked for is the exception: one that takes typing and opens for the
///   connection the user asked to connect (`userAsked`: Connect chosen in the tray menu, which
///   leaves the keyboard with the program the user was in) takes the keyboard from that program,
///   once, when the application can tell that the user pressed no key and no button since (the
///   X server tells of every one; without it, the program's `_NET_WM_USER_TIME`, and a program
///   that tells none keeps the keyboard) and the keyboard went nowhere else. Keys that reach it
///   sooner after it took the keyboard than anyone could have seen it (`kSeenMilliseconds`) were
///   typed for that program: they are dropped, with the rest of their run. Keys typed after that
///   are the user's, however fast.
/// - A key that reaches a prompt less than `kQuietMilliseconds` after the user's last key went to
///   another prompt (or to an earlier request in the same window), or to no window of the
///   application at all, is dropped, and so is the rest of that run of keys, until the keyboard has
///   been quiet that long: typing meant for one window never answers a prompt, however the
///   keyboard moved (a window manager focusing the next window when one closes, a manager that
///   ignores the request not to focus). A click on the prompt starts a new run; after keys that
///   went to no window of the application, so does any command to the desktop (a click anywhere,
///   a key with Control, Alt or Super, as Alt+Tab): what was typed before it was meant for where
///   the user was.
/// - An `armed` prompt, whose keys decide at once (the trust panel, the alerts, the crash report),
///   drops every key that comes before it has had the keyboard for `kArmMilliseconds`, counted
///   afresh each time it gets the keyboard, and every click before it has been on screen that
///   long. A key it dropped belongs to no prompt's run: keys typed on without a rest stay dropped.
class PromptFocus : public QObject {
public:
    static constexpr qint64 kQuietMilliseconds = 1000;
    static constexpr qint64 kArmMilliseconds = 1000;
    /// How long a request stays the user's: longer than a connection takes to ask for its login
    /// (a slow name server, a pre-connect script), short enough that a prompt opening long after
    /// a request that asked nothing is not taken for its answer.
    static constexpr qint64 kAskedMilliseconds = 30000;
    /// How soon after a prompt took the keyboard a key can be the user's answer to it: nobody sees
    /// a window come and types into it sooner.
    static constexpr qint64 kSeenMilliseconds = 250;

    enum class Keys {
        typed, ///< text goes in; a button is pressed only after typing
        armed, ///< a key or click decides at once
    };

    /// Makes `prompt` a prompt; `notice` (a hidden child label, or null) is where it says that it
    /// opened without the keyboard. Both are owned by the caller; the prompt is forgotten when it
    /// is destroyed.
    static void adopt(QWidget& prompt, QLabel* notice, Keys keys);
    /// The prompt starts answering a new request, of the connection `connection` (its identifier;
    /// empty for a request of none the user could have asked to connect): keys still running on
    /// from the one before are dropped.
    static void beginRequest(const QWidget& prompt, const QString& connection = {});
    /// From now on the user's keys and clicks in the application's windows, and on the whole
    /// display where it tells, are noted: called at start, before any window opens.
    static void watchUserInput();
    /// The user's key or click being handled now asks the connection `connection` (its
    /// identifier) to connect: its prompt that takes typing and opens within `kAskedMilliseconds`
    /// may take the keyboard from another program (the rule above). A later request for the same
    /// connection replaces it.
    static void userAsked(const QString& connection);
    /// Shows `prompt` (adopted) by the rules above: a hidden prompt opens in front with the
    /// keyboard, or beside the window in use without it; a prompt already on screen comes to the
    /// front only while no other window is in use, or when the user asked for it. Returns the
    /// prompt of the application that was in use, whose title the notice names, or null (also when
    /// another program's window was).
    static QWidget* present(QWidget& prompt);
    /// Shows `dialog` (adopted) as `present` does and returns once it is done: modal to the
    /// application while the user is in none of the other windows the rules name, else modal to
    /// nothing (a modal window would block the prompt in use, and window managers give modal
    /// windows the keyboard). `setModality` sets the dialog's modality where the dialog has a way
    /// of its own (a message box's); null: the widget's.
    static void runModally(QDialog& dialog,
                           const std::function<void(Qt::WindowModality)>& setModality = nullptr);
    /// The prompt the user is in: the active window when it is a prompt on screen; otherwise null.
    static QWidget* promptInUse();
    /// Whether the user is in another prompt, in another program or typing elsewhere: a prompt
    /// presented now opens without the keyboard.
    static bool userIsElsewhere();

    /// Tests: the clock the rules read, in milliseconds from any fixed point; null restores the
    /// monotonic clock. The run of keys so far is forgotten: each test starts with none.
    static void setClock(std::function<qint64()> clock);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Prompt {
        Keys keys = Keys::typed;
        QPointer<QLabel> notice;
        quint64 request = 0;       ///< the request it answers, numbered across every prompt
        QString connection;        ///< the identifier of the connection whose request it answers
        qint64 shownAt = -1;       ///< when it was last exposed; -1 while hidden
        qint64 activeAt = -1;      ///< when it last got the keyboard; -1 while it has not got it
        bool tookKeyboard = false; ///< it took the keyboard from another program for the request
        qint64 takenAt = -1;       ///< when it took it, by `now`
        quint32 takenTime = 0;     ///< and by the X server's clock; 0 when that is not known
    };

    /// A user's request to connect: the X server's time of the key or click that made it (0:
    /// none), when it came by `now`, and the window of another program that had the keyboard then.
    struct Request {
        quint32 userTime = 0;
        qint64 at = 0;
        quint32 keyboardWindow = 0;
    };

    PromptFocus();
    static PromptFocus& instance();
    static qint64 now();

    /// The time of the user's request to connect `connection` that a prompt opening now, while
    /// `other` has the keyboard, answers; 0 when it answers none.
    quint32 askedFor(const DesktopFocus::OtherWindow& other, const QString& connection) const;

    /// The prompt whose top-level widget is `widget`, or whose window is `window`.
    QWidget* promptOf(const QObject* receiver) const;
    /// Whether a key pressed at the X server's time `keyTime` (0: a time of no X server) reaching
    /// `prompt` now is dropped; `record` makes it part of the run.
    bool drops(QWidget* prompt, bool record, quint32 keyTime);
    /// Whether `prompt` is armed: a key or a click (`click`) reaching it `at` is no longer dropped.
    static bool armed(const Prompt& prompt, qint64 at, bool click);
    /// Whether a key pressed at the X server's time `keyTime` (0: none known) reaching `prompt`
    /// `at` came too soon after the prompt took the keyboard to be meant for it.
    static bool tooSoonAfterTaking(const Prompt& prompt, qint64 at, quint32 keyTime);
    /// Where a window of `size` (frame included) goes on `screen` so that it covers neither the
    /// window in use (`inUse`, its frame) nor any prompt on screen.
    QPoint placeBeside(const QRect& inUse, const QRect& screen, QSize size) const;

    QHash<const QWidget*, Prompt> m_prompts;
    quint64 m_lastRequest = 0;
    /// The run of keys the user is typing: the request it went to (0: none; `kDroppedRun`: keys
    /// an armed prompt dropped), and its last key.
    static constexpr quint64 kDroppedRun = ~quint64{0};
    quint64 m_runRequest = 0;
    qint64 m_runLastKeyAt = 0;
    /// The X server's time of the user's last key or click in the application's windows, and when
    /// it came by `now`.
    quint32 m_lastInputTime = 0;
    qint64 m_lastInputAt = 0;
    /// The user's requests to connect of the last `kAskedMilliseconds`, by connection.
    QHash<QString, Request> m_asked;
    std::function<qint64()> m_clock;
};
