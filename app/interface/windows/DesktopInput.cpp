/** @brief Every key and button pressed on the display, from the X server's raw input events. */
#include "app/interface/windows/DesktopInput.h"

#include "framework/core/QFLog.h"

#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

namespace {

const QString kSubsystem = QStringLiteral("app.desktop");

/// How long typed keys are kept: longer than any question asks about.
constexpr qint64 kKeptMilliseconds = 5000;
/// How many received keys are kept: more than anyone types in that time.
constexpr std::size_t kKeptReceived = 256;

/// The modifiers whose keys make a command of the key pressed with them: Control, Mod1 (Alt) and
/// Mod4 (Super), by their place in the server's modifier map (Shift, Lock, Control, Mod1 … Mod5).
constexpr int kCommandModifiers[] = {2, 3, 6};

/// Whether the X server's time `later` comes after `earlier`: its clock wraps around every 49
/// days, so the difference tells.
bool isAfter(quint32 later, quint32 earlier) {
    return static_cast<qint32>(later - earlier) > 0;
}

template <typename Reply> using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> Owned<Reply> owned(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

} // namespace

struct DesktopInput::Connection {
    explicit Connection(xcb_connection_t* opened) : handle(opened) {}
    ~Connection() { xcb_disconnect(handle); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* handle;
};

DesktopInput& DesktopInput::instance() {
    // Parented to the application, so it goes with it; a later application gets a new one.
    static QPointer<DesktopInput> shared;
    if (shared.isNull()) {
        shared = new DesktopInput();
        shared->start();
    }
    return *shared;
}

DesktopInput::DesktopInput() : QObject(QCoreApplication::instance()) {
    m_clock.start();
}

DesktopInput::~DesktopInput() = default;

void DesktopInput::start() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return;
    }
    // A connection of its own: the raw events would otherwise reach Qt's, which takes every
    // event's time for the user's last action. $DISPLAY and $XAUTHORITY are the ones Qt used.
    int screenNumber = 0;
    auto connection = std::make_unique<Connection>(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* x = connection->handle;
    if (xcb_connection_has_error(x) != 0) {
        QFLog::notice(kSubsystem, QStringLiteral("no connection of its own to the display: keys "
                                                 "typed in other programs are not seen"));
        return;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x, &xcb_input_id);
    const auto version = owned(
        extension != nullptr && extension->present != 0
            ? xcb_input_xi_query_version_reply(x, xcb_input_xi_query_version(x, 2, 2), nullptr)
            : nullptr);
    // Raw events reach a client that did not grab the device from version 2.1 on.
    if (!version || version->major_version < 2 ||
        (version->major_version == 2 && version->minor_version < 1)) {
        QFLog::notice(kSubsystem, QStringLiteral("the display has no XInput 2.1: keys typed in "
                                                 "other programs are not seen"));
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int skip = 0; skip < screenNumber && screens.rem > 0; ++skip) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return;
    }
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                    XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    if (const auto error = owned(xcb_request_check(
            x, xcb_input_xi_select_events_checked(x, screens.data->root, 1, &selection.head)))) {
        QFLog::notice(kSubsystem, QStringLiteral("the display refused raw input events (error %1)")
                                      .arg(error->error_code));
        return;
    }
    m_inputOpcode = extension->major_opcode;
    m_connection = std::move(connection);
    readModifierKeys();
    // Read as they come, so that each press is timed by the monotonic clock when it was made.
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(x), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { catchUp(false); });
}

void DesktopInput::readModifierKeys() {
    xcb_connection_t* x = m_connection->handle;
    const auto map = owned(xcb_get_modifier_mapping_reply(x, xcb_get_modifier_mapping(x), nullptr));
    m_modifierKeys.clear();
    m_commandKeys.clear();
    if (!map) {
        return;
    }
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        const bool command = std::find(std::begin(kCommandModifiers), std::end(kCommandModifiers),
                                       modifier) != std::end(kCommandModifiers);
        for (int slot = 0; slot < perModifier; ++slot) {
            if (const xcb_keycode_t key = keys[modifier * perModifier + slot]; key != 0) {
                m_modifierKeys.insert(key);
                if (command) {
                    m_commandKeys.insert(key);
                }
            }
        }
    }
}

void DesktopInput::catchUp(bool roundTrip) {
    if (!m_connection) {
        return;
    }
    xcb_connection_t* x = m_connection->handle;
    if (roundTrip) {
        // The server sends what it generated before it answers: once the answer is in, so is
        // every press made before this call.
        std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
        handle(event);
        std::free(event);
    }
    if (xcb_connection_has_error(x) != 0) {
        QFLog::notice(kSubsystem, QStringLiteral("the display closed the connection that watched "
                                                 "its keys"));
        stop();
    }
}

std::optional<quint32> DesktopInput::serverTime() {
    if (!m_connection) {
        return std::nullopt;
    }
    xcb_connection_t* x = m_connection->handle;
    if (m_clockWindow == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
        static constexpr char kName[] = "_PATHMOOR_SERVER_TIME";
        const auto name = owned(
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, sizeof kName - 1, kName), nullptr));
        if (screen == nullptr || !name) {
            return std::nullopt;
        }
        const xcb_window_t window = xcb_generate_id(x);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &events);
        m_clockWindow = window;
        m_clockProperty = name->atom;
    }
    // Appending nothing changes nothing but makes the server tell of a change, stamped now.
    xcb_change_property(x, XCB_PROP_MODE_APPEND, m_clockWindow, m_clockProperty, XCB_ATOM_INTEGER,
                        32, 0, nullptr);
    xcb_flush(x);
    while (xcb_generic_event_t* event = xcb_wait_for_event(x)) {
        const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            changed->window == m_clockWindow) {
            const quint32 time = changed->time;
            std::free(event);
            return time;
        }
        handle(event);
        std::free(event);
    }
    QFLog::notice(kSubsystem, QStringLiteral("the display closed the connection that watched "
                                             "its keys"));
    stop();
    return std::nullopt;
}

void DesktopInput::handle(const void* received) {
    const auto* event = static_cast<const xcb_generic_event_t*>(received);
    const quint8 type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
        if (static_cast<const xcb_mapping_notify_event_t*>(received)->request ==
            XCB_MAPPING_MODIFIER) {
            readModifierKeys();
        }
        return;
    }
    if (type != XCB_GE_GENERIC) {
        return;
    }
    const auto* generic = static_cast<const xcb_ge_generic_event_t*>(received);
    if (generic->extension != m_inputOpcode) {
        return;
    }
    // The raw key and button events share their layout up to the key or button.
    const auto* raw = static_cast<const xcb_input_raw_key_press_event_t*>(received);
    switch (generic->event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
        keyPressed(static_cast<quint8>(raw->detail), raw->time);
        break;
    case XCB_INPUT_RAW_KEY_RELEASE:
        m_heldCommandKeys.remove(static_cast<quint8>(raw->detail));
        break;
    case XCB_INPUT_RAW_BUTTON_PRESS:
        m_lastPress = raw->time;
        m_lastCommand = raw->time;
        m_pressedYet = true;
        break;
    default:
        break;
    }
}

void DesktopInput::keyPressed(quint8 keycode, quint32 time) {
    m_lastPress = time;
    m_pressedYet = true;
    if (m_commandKeys.contains(keycode)) {
        m_heldCommandKeys.insert(keycode);
        return;
    }
    if (m_modifierKeys.contains(keycode)) {
        return;
    }
    if (!m_heldCommandKeys.isEmpty()) {
        m_lastCommand = time;
        return;
    }
    const qint64 now = m_clock.elapsed();
    m_typed.push_back({time, now});
    while (!m_typed.empty() && now - m_typed.front().seenAt > kKeptMilliseconds) {
        m_typed.pop_front();
    }
}

void DesktopInput::stop() {
    if (m_notifier != nullptr) {
        // Possibly called from its own signal: it goes once that has returned.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_connection.reset();
    m_clockWindow = 0; // went with the connection
}

std::optional<bool> DesktopInput::pressedAfter(quint32 time) {
    catchUp(true);
    if (!tells()) {
        return std::nullopt;
    }
    return m_pressedYet && isAfter(m_lastPress, time);
}

bool DesktopInput::runsOnFromElsewhere(quint32 time, qint64 milliseconds) {
    catchUp(true);
    quint32 since = time - static_cast<quint32>(milliseconds);
    if (m_lastCommand != 0 && isAfter(m_lastCommand, since)) {
        since = m_lastCommand;
    }
    return std::any_of(m_typed.cbegin(), m_typed.cend(), [&](const Press& press) {
        return isAfter(press.time, since) && isAfter(time, press.time) &&
               std::find(m_received.cbegin(), m_received.cend(), press.time) == m_received.cend();
    });
}

bool DesktopInput::typedElsewhereWithin(qint64 milliseconds) {
    catchUp(true);
    const qint64 now = m_clock.elapsed();
    return std::any_of(m_typed.cbegin(), m_typed.cend(), [&](const Press& press) {
        return now - press.seenAt < milliseconds &&
               std::find(m_received.cbegin(), m_received.cend(), press.time) == m_received.cend();
    });
}

void DesktopInput::received(quint32 time) {
    m_received.push_back(time);
    if (m_received.size() > kKeptReceived) {
        m_received.pop_front();
    }
}
