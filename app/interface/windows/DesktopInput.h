/** @brief The keys and buttons the user presses on the display, whichever program they go to. */
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>

#include <deque>
#include <memory>
#include <optional>

class QSocketNotifier;

/// A program learns of the keys pressed in its own windows only, and what another program says of
/// its user's last action (`_NET_WM_USER_TIME`) many programs never say (xterm, Tk). The X server
/// itself tells every client that asks of every key and button pressed on the display (XInput 2.1
/// raw events on the root window), whichever window they go to: a connection of this class's own
/// asks for them, so that a prompt can tell whether the user acted elsewhere since a request, and
/// whether they are typing in another program right now.
///
/// A key is typed when it is no modifier and no Control, Alt or Super key is held with it: Alt+Tab
/// and the like are commands to the desktop, which move the keyboard as a click does, not text.
/// Times are the X server's, in milliseconds, as its events carry them.
///
/// Elsewhere than on an X server with XInput 2.1 (offscreen, Wayland), nothing is told: `tells`
/// is false, and every question is answered as the caller's fallback says.
///
/// Thread contract: main thread only.
class DesktopInput : public QObject {
public:
    /// The display's watch, started on first use once the application's display is open.
    static DesktopInput& instance();
    ~DesktopInput() override;

    /// Whether the display tells of every key and button pressed.
    bool tells() const { return m_connection != nullptr; }
    /// Whether a key or a button was pressed anywhere after the X server's time `time`; none when
    /// the display does not tell.
    std::optional<bool> pressedAfter(quint32 time);
    /// Whether the key pressed at the X server's time `time` runs on from keys that none of the
    /// application's windows received: one was typed less than `milliseconds` before it, and after
    /// the user's last command to the desktop (a click anywhere, a key with Control, Alt or Super),
    /// which turns the keyboard somewhere on purpose. False when the display does not tell.
    bool runsOnFromElsewhere(quint32 time, qint64 milliseconds);
    /// Whether a key that none of the application's windows received was typed within the last
    /// `milliseconds`; false when the display does not tell.
    bool typedElsewhereWithin(qint64 milliseconds);
    /// A window of the application received the key pressed at `time`.
    void received(quint32 time);
    /// The X server's time now, as it would stamp an event made at this moment; none when the
    /// display does not tell.
    std::optional<quint32> serverTime();

private:
    struct Connection;
    struct Press {
        quint32 time = 0;  ///< the X server's
        qint64 seenAt = 0; ///< by the monotonic clock, when it was read
    };

    DesktopInput();
    void start();
    /// Reads every event the server has sent so far; with `roundTrip`, first makes sure that
    /// every press made before this call has been sent.
    void catchUp(bool roundTrip);
    void readModifierKeys();
    void handle(const void* event);
    void keyPressed(quint8 keycode, quint32 time);
    void stop();

    std::unique_ptr<Connection> m_connection;
    QSocketNotifier* m_notifier = nullptr; // child of this object
    quint8 m_inputOpcode = 0;
    /// A window of this connection's own, never shown, whose property changes the server stamps
    /// with its time; 0 until first needed. The property's name (atom).
    quint32 m_clockWindow = 0;
    quint32 m_clockProperty = 0;
    /// Keycodes of every modifier, and of the command modifiers (Control, Alt, Super) alone.
    QSet<quint8> m_modifierKeys;
    QSet<quint8> m_commandKeys;
    /// Command modifiers held now.
    QSet<quint8> m_heldCommandKeys;
    /// Typed keys of the last few seconds, the oldest first, and the times of the last keys the
    /// application's windows received.
    std::deque<Press> m_typed;
    std::deque<quint32> m_received;
    quint32 m_lastPress = 0;
    quint32 m_lastCommand = 0;
    bool m_pressedYet = false;
    QElapsedTimer m_clock;
};
