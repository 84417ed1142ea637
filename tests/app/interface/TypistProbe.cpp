// A typist at the keyboard of the X session tests: types lines of prose, each ended by Return,
// into whichever window has the keyboard, a key every 50 ms, in one process with one connection,
// so that no program's start comes between two keys and a line's end is no rest. Arguments: the
// number of lines, the line, and optionally "--when-the-keyboard-moves": the first key is typed the
// moment the window manager gives the keyboard to another window (the root window's
// `_NET_ACTIVE_WINDOW` changes), as by a user who types on without having seen that it moved, or
// after 20 s if it never moves. Says "TYPING" on standard output at the first key and "TYPED" once
// the last is released.
#include "tests/app/interface/XcbProbe.h"

#include <xcb/xtest.h>

#include <chrono>
#include <optional>
#include <poll.h>
#include <thread>

namespace {

using xcbprobe::atom;
using xcbprobe::Owned;
using xcbprobe::say;

constexpr xcb_keysym_t kReturn = 0xff0d;
constexpr std::chrono::milliseconds kHalfAKey{25};
constexpr int kMovesWithinMilliseconds = 20000;

/// The window the window manager says has the keyboard; 0 when it says none.
xcb_window_t activeWindow(xcb_connection_t* x, xcb_window_t root, xcb_atom_t property) {
    const Owned<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(x, xcb_get_property(x, 0, root, property, XCB_ATOM_WINDOW, 0, 1),
                               nullptr),
        &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) {
        return 0;
    }
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

/// The keycode whose first symbol is `keysym` in the keyboard map; none when no key has it.
std::optional<xcb_keycode_t> keycodeOf(xcb_connection_t* x, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(x);
    const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const Owned<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(x, xcb_get_keyboard_mapping(x, setup->min_keycode, count),
                                       nullptr),
        &std::free);
    if (!map) {
        return std::nullopt;
    }
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int key = 0; key < count; ++key) {
        if (symbols[key * map->keysyms_per_keycode] == keysym) {
            return static_cast<xcb_keycode_t>(setup->min_keycode + key);
        }
    }
    return std::nullopt;
}

/// Waits until the window with the keyboard is another than `from`, or until the limit.
void awaitTheKeyboardMoving(xcb_connection_t* x, xcb_window_t root, xcb_atom_t property,
                            xcb_window_t from) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kMovesWithinMilliseconds);
    pollfd connection{xcb_get_file_descriptor(x), POLLIN, 0};
    while (std::chrono::steady_clock::now() < until) {
        while (const Owned<xcb_generic_event_t> event{xcb_poll_for_event(x), &std::free}) {
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event.get())->atom == property) {
                const xcb_window_t now = activeWindow(x, root, property);
                if (now != 0 && now != from) {
                    return;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() > 0 && poll(&connection, 1, static_cast<int>(left.count())) < 0) {
            return;
        }
        if (xcb_connection_has_error(x) != 0) {
            return;
        }
    }
}

void press(xcb_connection_t* x, xcb_window_t root, xcb_keycode_t key) {
    xcb_test_fake_input(x, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(x);
    std::this_thread::sleep_for(kHalfAKey);
    xcb_test_fake_input(x, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(x);
    std::this_thread::sleep_for(kHalfAKey);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: typist_probe <lines> <line> [--when-the-keyboard-moves]\n");
        return 2;
    }
    const int lines = std::atoi(argv[1]);
    const std::string line = argv[2];
    const bool whenTheKeyboardMoves =
        argc > 3 && std::strcmp(argv[3], "--when-the-keyboard-moves") == 0;

    const auto [x, screen] = xcbprobe::openDisplay();
    if (screen == nullptr) {
        return 1;
    }
    const xcb_window_t root = screen->root;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(x, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
        say("FAILED no XTEST");
        return 1;
    }

    // Every key's code is looked up before the first is typed: nothing to ask the server between
    // two keys.
    std::string keys;
    for (const char character : line) {
        const auto code = keycodeOf(x, static_cast<unsigned char>(character));
        if (!code) {
            say("FAILED a character no key types");
            return 1;
        }
        keys.push_back(static_cast<char>(*code));
    }
    const auto returnKey = keycodeOf(x, kReturn);
    if (!returnKey) {
        say("FAILED no Return key");
        return 1;
    }

    if (whenTheKeyboardMoves) {
        const xcb_atom_t property = atom(x, "_NET_ACTIVE_WINDOW");
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
        // Read after the events are asked for: a move from here on is told.
        const xcb_window_t before = activeWindow(x, root, property);
        say("WAITING");
        awaitTheKeyboardMoving(x, root, property, before);
    }
    say("TYPING");
    for (int each = 0; each < lines; ++each) {
        for (const char key : keys) {
            press(x, root, static_cast<xcb_keycode_t>(key));
        }
        press(x, root, *returnKey);
    }
    say("TYPED");
    xcb_disconnect(x);
    return 0;
}
