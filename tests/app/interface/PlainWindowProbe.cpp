// A program the user types into that tells the window manager nothing of its user's actions, as
// xterm and Tk programs do: one plain X window (no toolkit, no `_NET_WM_USER_TIME`) titled by the
// first argument, which takes the keyboard when the window manager gives it. It says on standard
// output "SHOWN <title>" once the window is on screen and "KEYS <n>" with the number of keys
// pressed in it so far, modifiers left out.
#include "tests/app/interface/XcbProbe.h"

namespace {

using xcbprobe::atom;
using xcbprobe::Owned;
using xcbprobe::say;

/// Whether `keycode` is one of the server's modifier keys (Shift and the like).
bool isModifier(xcb_connection_t* x, xcb_keycode_t keycode) {
    const Owned<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(x, xcb_get_modifier_mapping(x), nullptr), &std::free);
    if (!map) {
        return false;
    }
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(map.get());
    const int count = 8 * map->keycodes_per_modifier;
    for (int i = 0; i < count; ++i) {
        if (keys[i] == keycode) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const std::string title = argc > 1 ? argv[1] : "Plain";
    const auto [x, screen] = xcbprobe::openDisplay();
    if (screen == nullptr) {
        return 1;
    }
    const xcb_window_t window = xcb_generate_id(x);
    const uint32_t values[] = {screen->white_pixel,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 40, 80, 320, 240, 1,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    const char windowClass[] = "plainwindow\0PlainWindow";
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof windowClass, windowClass);
    // WM_NORMAL_HINTS: the place and size are the user's (USPosition, USSize), so the window
    // manager keeps them, as it keeps those of the editor the tests also type into.
    const uint32_t normalHints[18] = {1 | 2, 40, 80, 320, 240};
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, normalHints);
    // WM_HINTS: the input hint set, so the window manager gives it the keyboard.
    const uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        9, hints);
    const xcb_atom_t protocols = atom(x, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(x, "WM_DELETE_WINDOW");
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1,
                        &deleteWindow);
    xcb_map_window(x, window);
    xcb_flush(x);

    bool shown = false;
    int keys = 0;
    while (const Owned<xcb_generic_event_t> event{xcb_wait_for_event(x), &std::free}) {
        switch (event->response_type & 0x7f) {
        case XCB_EXPOSE:
            if (!shown) {
                shown = true;
                say("SHOWN " + title);
            }
            break;
        case XCB_KEY_PRESS:
            if (!isModifier(x, reinterpret_cast<xcb_key_press_event_t*>(event.get())->detail)) {
                say("KEYS " + std::to_string(++keys));
            }
            break;
        case XCB_CLIENT_MESSAGE:
            if (reinterpret_cast<xcb_client_message_event_t*>(event.get())->data.data32[0] ==
                deleteWindow) {
                xcb_disconnect(x);
                return 0;
            }
            break;
        default:
            break;
        }
    }
    xcb_disconnect(x);
    return 0;
}
