/** @brief The window with the keyboard, asked of the X server and the window manager. */
#include "app/interface/windows/DesktopFocus.h"

#include <QGuiApplication>
#include <QList>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

/// An xcb reply, freed with the C library's free as xcb asks.
template <typename Reply> using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> Owned<Reply> owned(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

/// The atom named `name`; none when the server has never heard of it (then no window has it).
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const auto reply = owned(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

/// The property `name` of `window` (at most `longs` 32-bit units); none when it is not set.
Owned<xcb_get_property_reply_t> property(xcb_connection_t* connection, xcb_window_t window,
                                         const char* name, xcb_atom_t type, uint32_t longs) {
    const xcb_atom_t key = atom(connection, name);
    if (key == XCB_ATOM_NONE) {
        return owned<xcb_get_property_reply_t>(nullptr);
    }
    auto reply = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, key, type, 0, longs), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return owned<xcb_get_property_reply_t>(nullptr);
    }
    return reply;
}

/// The window with the keyboard: the window manager's active window when it names one (the
/// client window, whatever frame it put around it), else the server's input focus.
xcb_window_t focusedWindow(xcb_connection_t* connection, xcb_window_t root) {
    if (const auto active = property(connection, root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 1)) {
        if (xcb_get_property_value_length(active.get()) >= 4) {
            return *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
        }
        return XCB_WINDOW_NONE;
    }
    const auto focus =
        owned(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    // None and PointerRoot (1) name no window; the root is the desktop itself.
    if (!focus || focus->focus <= 1 || focus->focus == root) {
        return XCB_WINDOW_NONE;
    }
    return focus->focus;
}

/// The windows that the property `name` of `window` lists; none when it is not set.
std::optional<QList<xcb_window_t>> windowsIn(xcb_connection_t* connection, xcb_window_t window,
                                             const char* name) {
    const auto list = property(connection, window, name, XCB_ATOM_WINDOW, 4096);
    if (!list) {
        return std::nullopt;
    }
    const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    return QList<xcb_window_t>(first, first + xcb_get_property_value_length(list.get()) / 4);
}

/// Whether `window` is one the user works in: a window the window manager manages for a program
/// (when it lists them), neither the desktop's background nor a panel or dock. The window
/// manager's own windows are none: openbox gives one of its own the keyboard when nothing else
/// has it, and names it "Openbox".
bool isWorkWindow(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    if (windowsIn(connection, root, "_NET_SUPPORTING_WM_CHECK")
            .value_or(QList<xcb_window_t>())
            .contains(window)) {
        return false;
    }
    if (const auto managed = windowsIn(connection, root, "_NET_CLIENT_LIST");
        managed && !managed->contains(window)) {
        return false;
    }
    const auto types = property(connection, window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 16);
    if (!types) {
        return true;
    }
    const xcb_atom_t desktop = atom(connection, "_NET_WM_WINDOW_TYPE_DESKTOP");
    const xcb_atom_t dock = atom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
    const auto* first = static_cast<const xcb_atom_t*>(xcb_get_property_value(types.get()));
    const auto* last = first + xcb_get_property_value_length(types.get()) / 4;
    return std::none_of(first, last,
                        [&](xcb_atom_t type) { return type == desktop || type == dock; });
}

/// The application's window that is X window `window`; null when it is none of its own.
QWindow* ownWindow(xcb_window_t window) {
    const QWindowList windows = QGuiApplication::allWindows();
    const auto found = std::find_if(windows.cbegin(), windows.cend(), [window](const QWindow* own) {
        return own->handle() != nullptr && own->winId() == window;
    });
    return found != windows.cend() ? *found : nullptr;
}

/// The connection to the X server and its screen's root; none on another platform.
std::optional<std::pair<xcb_connection_t*, xcb_window_t>> display() {
    const auto* x11 = qGuiApp != nullptr
                          ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                          : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return std::nullopt;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(connection, screen->root);
}

QString titleOf(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    if (const auto name = property(connection, window, "_NET_WM_NAME", utf8, 256)) {
        return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(name.get())),
                                 xcb_get_property_value_length(name.get()));
    }
    if (const auto name = property(connection, window, "WM_NAME", XCB_ATOM_STRING, 256)) {
        return QString::fromLatin1(static_cast<const char*>(xcb_get_property_value(name.get())),
                                   xcb_get_property_value_length(name.get()));
    }
    return {};
}

/// When the user last pressed a key or a button in `window`: its program writes the time on the
/// window, or on a window of its own that it names for that.
quint32 userTimeOf(xcb_connection_t* connection, xcb_window_t window) {
    xcb_window_t holder = window;
    if (const auto named =
            property(connection, window, "_NET_WM_USER_TIME_WINDOW", XCB_ATOM_WINDOW, 1);
        named && xcb_get_property_value_length(named.get()) >= 4) {
        holder = *static_cast<const xcb_window_t*>(xcb_get_property_value(named.get()));
    }
    const auto time = property(connection, holder, "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL, 1);
    return time && xcb_get_property_value_length(time.get()) >= 4
               ? *static_cast<const uint32_t*>(xcb_get_property_value(time.get()))
               : 0;
}

/// Where `window` is on the screen, and the frame the window manager drew around it.
std::optional<std::pair<QRect, QMargins>> placeOf(xcb_connection_t* connection, xcb_window_t root,
                                                  xcb_window_t window) {
    const auto geometry =
        owned(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    const auto origin = owned(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!geometry || !origin) {
        return std::nullopt;
    }
    QMargins border;
    if (const auto extents =
            property(connection, window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, 4);
        extents && xcb_get_property_value_length(extents.get()) >= 16) {
        const auto* sides = static_cast<const uint32_t*>(xcb_get_property_value(extents.get()));
        border = QMargins(static_cast<int>(sides[0]), static_cast<int>(sides[2]),
                          static_cast<int>(sides[1]), static_cast<int>(sides[3]));
    }
    const QRect client(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    return std::make_pair(client.marginsAdded(border), border);
}

/// The X server counts in device pixels, the application's windows in its own.
QRect inApplicationPixels(const QRect& rect) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    if (qFuzzyCompare(ratio, 1.0)) {
        return rect;
    }
    return {QPoint(qRound(rect.x() / ratio), qRound(rect.y() / ratio)),
            QSize(qRound(rect.width() / ratio), qRound(rect.height() / ratio))};
}

} // namespace

std::optional<DesktopFocus::OtherWindow> DesktopFocus::otherProgramWindow() {
    const auto x = display();
    if (!x) {
        return std::nullopt;
    }
    const auto [connection, root] = *x;
    const xcb_window_t focused = focusedWindow(connection, root);
    if (focused == XCB_WINDOW_NONE || ownWindow(focused) != nullptr ||
        !isWorkWindow(connection, root, focused)) {
        return std::nullopt;
    }
    const auto place = placeOf(connection, root, focused);
    if (!place) {
        return std::nullopt; // gone meanwhile
    }
    return OtherWindow{titleOf(connection, focused), inApplicationPixels(place->first),
                       place->second, focused, userTimeOf(connection, focused)};
}

QWindow* DesktopFocus::frontmostOwnWindow() {
    const auto x = display();
    if (!x) {
        return nullptr;
    }
    const auto [connection, root] = *x;
    // The managed windows, the lowest first.
    const auto stacking =
        property(connection, root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, 4096);
    if (!stacking) {
        return nullptr;
    }
    const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
    for (const auto* window = first + xcb_get_property_value_length(stacking.get()) / 4;
         window != first;) {
        --window;
        if (QWindow* own = ownWindow(*window); own != nullptr && own->isVisible()) {
            return own;
        }
    }
    return nullptr;
}

void DesktopFocus::activateForUserAction(QWindow& window, quint32 userTime) {
    const auto x = display();
    if (!x) {
        window.requestActivate();
        return;
    }
    const auto [connection, root] = *x;
    const auto id = static_cast<xcb_window_t>(window.winId());
    if (const xcb_atom_t windowUserTime = atom(connection, "_NET_WM_USER_TIME");
        windowUserTime != XCB_ATOM_NONE) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, windowUserTime,
                            XCB_ATOM_CARDINAL, 32, 1, &userTime);
    }
    const xcb_atom_t activeWindow = atom(connection, "_NET_ACTIVE_WINDOW");
    if (activeWindow != XCB_ATOM_NONE) {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = id;
        request.type = activeWindow;
        request.data.data32[0] = 1; // asked by an application, for the user's action at:
        request.data.data32[1] = userTime;
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&request));
    }
    xcb_flush(connection);
}

bool DesktopFocus::isDestroyOf(const QByteArray& eventType, const void* message, quintptr window) {
    if (eventType != "xcb_generic_event_t" || message == nullptr || window == 0) {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    return (event->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
           static_cast<const xcb_destroy_notify_event_t*>(message)->window == window;
}
