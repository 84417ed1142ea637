/** @brief Follows the tunnel device an OpenVPN program opens: twins its routes, tells its loss. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QString>

#include <functional>
#include <memory>
#include <thread>

#include <sys/types.h>

class QFBlackholeTwins;
class QFNetlinkEvents;

/// The program opens its tunnel device itself, so the helper learns of it from the kernel: at
/// every link notification it looks for a device the program's descriptors are attached to
/// (QFTunDescriptors), and takes it for the program's tunnel once it is up (or has been: a device
/// taken down before the watch looked is lost all the same). From then on every
/// route through that device gets a blackhole twin
/// (QFBlackholeTwins, owned by the caller, which removes them once the task has ended), and the
/// device is watched (QFLinkWatch): taken down, renamed or removed while the program still holds
/// its descriptor, the device is lost, and `lost` is called once, after which the watch ends. A
/// device the program closed itself (its descriptor gone, as on a restart) is not lost, even when
/// the program holds its next one by the time the watch hears of it: the watch follows that one.
/// Its address or routes going are no loss either: the program takes them away itself before it
/// closes its device.
///
/// Thread contract: `start` and `stop` (and the destructor) on any thread but the watch's own;
/// the callbacks run on the watch's thread.
class QFOpenVPNDeviceWatch {
public:
    struct Callbacks {
        /// The program's process id; 0 while it has not started.
        std::function<pid_t()> program;
        /// The device was taken from the program: its name when found, and what happened to it.
        std::function<void(const QString& device, const QString& description)> lost;
    };

    /// Subscribes to the kernel's link and route notifications before returning, so nothing the
    /// program does after it is missed, and starts the watch's thread. Null when no subscription
    /// could be had (logged).
    static std::unique_ptr<QFOpenVPNDeviceWatch> start(Callbacks callbacks,
                                                       std::shared_ptr<QFBlackholeTwins> twins);
    ~QFOpenVPNDeviceWatch();
    QFOpenVPNDeviceWatch(const QFOpenVPNDeviceWatch&) = delete;
    QFOpenVPNDeviceWatch& operator=(const QFOpenVPNDeviceWatch&) = delete;

    /// Ends the watch and waits for its thread; the twins stay.
    void stop();

    /// Only `start` can make the key.
    class Key {
        friend class QFOpenVPNDeviceWatch;
        Key() = default;
    };
    QFOpenVPNDeviceWatch(Key, Callbacks callbacks, std::shared_ptr<QFBlackholeTwins> twins,
                         std::unique_ptr<QFNetlinkEvents> events, QFFileDescriptor wake);

private:
    void run();

    const Callbacks m_callbacks;
    const std::shared_ptr<QFBlackholeTwins> m_twins;
    std::unique_ptr<QFNetlinkEvents> m_events;
    QFFileDescriptor m_wake; ///< eventfd: written by `stop`
    std::thread m_thread;
};
