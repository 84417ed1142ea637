/** @brief What the session tests' plain X probes share: their display, atoms and reports. */
#pragma once

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace xcbprobe {

/// A reply or event of the X server, freed as libxcb wants.
template <typename Reply> using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

/// One line on standard output, at once: the test reads it while the probe runs.
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

inline xcb_atom_t atom(xcb_connection_t* x, const char* name) {
    const Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(
            x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

/// The connection to the display of `DISPLAY` and its screen; says "FAILED no display" and gives
/// a null screen when there is none.
struct Display {
    xcb_connection_t* x = nullptr;
    const xcb_screen_t* screen = nullptr;
};

inline Display openDisplay() {
    int screenNumber = 0;
    xcb_connection_t* x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x) != 0) {
        say("FAILED no display");
        return {x, nullptr};
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int skip = 0; skip < screenNumber; ++skip) {
        xcb_screen_next(&screens);
    }
    return {x, screens.data};
}

} // namespace xcbprobe
