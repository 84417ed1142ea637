/** @brief The innermost scope's window owns the alerts. */
#include "app/interface/prompts/AlertOwner.h"

namespace {

AlertOwner* gInnermost = nullptr; // main thread only

} // namespace

AlertOwner::AlertOwner(QWidget* window)
    : m_window(window != nullptr ? window->window() : nullptr), m_outer(gInnermost) {
    gInnermost = this;
}

AlertOwner::~AlertOwner() {
    gInnermost = m_outer;
}

QWidget* AlertOwner::current() {
    return gInnermost != nullptr ? gInnermost->m_window.data() : nullptr;
}
