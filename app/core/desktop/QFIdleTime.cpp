#include "app/core/desktop/QFIdleTime.h"

#include "app/core/desktop/QFLogindIdleTime.h"
#include "app/core/desktop/QFXServerIdleTime.h"

#include <algorithm>
#include <mutex>

namespace {

/// The longer of what logind and the X server say. logind knows only what the desktop tells it
/// (many tell nothing, and one that tells does so only after its own idle delay); the X server
/// sees every key and button on its display. Either may know nothing.
class DesktopIdleTime : public QFIdleTime {
public:
    std::optional<qint64> idleNanoseconds() override {
        const std::optional<qint64> session = m_logind.idleNanoseconds();
        const std::optional<qint64> display = m_display.idleNanoseconds();
        if (!session || !display) {
            return session ? session : display;
        }
        return std::max(*session, *display);
    }

private:
    QFLogindIdleTime m_logind;
    QFXServerIdleTime m_display;
};

std::mutex gSourceLock; // guards gSource
std::unique_ptr<QFIdleTime> gSource;

} // namespace

QFIdleTime& QFIdleTime::instance() {
    const std::scoped_lock lock(gSourceLock);
    if (!gSource) {
        gSource = std::make_unique<DesktopIdleTime>();
    }
    return *gSource;
}

void QFIdleTime::setInstance(std::unique_ptr<QFIdleTime> source) {
    const std::scoped_lock lock(gSourceLock);
    gSource = std::move(source);
}
