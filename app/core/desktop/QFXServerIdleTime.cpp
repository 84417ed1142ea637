/*
 * Measures how long the user has been idle by asking the X server. Each call opens a connection,
 * rules out servers whose answer would be missing or misleading, finds the display's screen and
 * queries its root window; each failure on the way gives none. The connection and the replies free
 * themselves on every return.
 */
#include "app/core/desktop/QFXServerIdleTime.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

struct ConnectionEnd {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionEnd>;

template <typename Reply> using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// For replies that xcb allocates with malloc and leaves to the caller. The result of
// xcb_get_extension_data belongs to the connection's cache and must not go through here.
template <typename Reply> Owned<Reply> owned(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

/// Whether the server is Xwayland, which names itself by an extension of that name.
bool isXwayland(xcb_connection_t* x) {
    static constexpr char kName[] = "XWAYLAND";
    const auto reply = owned(
        xcb_query_extension_reply(x, xcb_query_extension(x, sizeof kName - 1, kName), nullptr));
    return reply && reply->present != 0;
}

} // namespace

std::optional<qint64> QFXServerIdleTime::idleNanoseconds() {
    int screenNumber = 0;
    const Connection connection(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* x = connection.get();
    // xcb_connect does not return null on failure but a connection in an error state, which still
    // has to be disconnected.
    if (xcb_connection_has_error(x) != 0) {
        return std::nullopt;
    }
    const xcb_query_extension_reply_t* saver = xcb_get_extension_data(x, &xcb_screensaver_id);
    if (saver == nullptr || saver->present == 0 || isXwayland(x)) {
        return std::nullopt;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    // With a display of ":0.1" the screen number is 1, so one step reaches the second screen.
    for (int skipped = 0; skipped < screenNumber && screens.rem > 0; ++skipped) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return std::nullopt;
    }
    const auto info = owned(xcb_screensaver_query_info_reply(
        x, xcb_screensaver_query_info(x, screens.data->root), nullptr));
    if (!info) {
        return std::nullopt;
    }
    // Widened before multiplying: 5,000 ms is 5,000,000,000 ns, more than 32 bits hold.
    return qint64{info->ms_since_user_input} * 1'000'000;
}
