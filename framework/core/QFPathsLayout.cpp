/** @brief The layout of the paths table that a program is linked with. */
#include "framework/core/QFPaths.h"

// Compiled twice: into framework_core, with the layout of `cmake --install`, and on its own with
// PATHMOOR_PACKAGE_LAYOUT (framework_core_package_layout) for the Debian package's programs. Those
// link that object ahead of the library, so the linker never takes this file's member of the
// library for them; a second definition would fail their link, not pass unseen.
QFPaths::Layout QFPaths::layout() {
#ifdef PATHMOOR_PACKAGE_LAYOUT
    return Layout::Package;
#else
    return Layout::Local;
#endif
}
