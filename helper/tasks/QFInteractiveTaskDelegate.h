/** @brief Receives the output lines and the end of a `QFInteractiveTask`. */
#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QFInteractiveTask;

/// Held weakly by the task. The calls arrive on the task's own thread, one at a time (a web
/// response excepted); the task is kept alive for the duration of each call.
class QFInteractiveTaskDelegate {
public:
    virtual ~QFInteractiveTaskDelegate() = default;

    /// One piece of output: a line with its line feed, a piece of a line longer than the task's
    /// buffer, or the last unterminated text after the end was reported.
    virtual void interactiveTaskOutput(const QString& output,
                                       const std::shared_ptr<QFInteractiveTask>& fromTask) = 0;
    /// The task has ended (also when it could not start). Called exactly once per started task.
    virtual void interactiveTaskTerminated(const std::shared_ptr<QFInteractiveTask>& task) = 0;
    /// The outcome of a web request made through a task; raised only by the OpenVPN task, from
    /// the request's own thread (beside the other calls), before the task's end. An empty
    /// `response` means the request failed.
    virtual void interactiveTaskWebResponse(const std::optional<QVariantMap>& response,
                                            const QString& withUid,
                                            const std::shared_ptr<QFInteractiveTask>& fromTask) {
        (void)response;
        (void)withUid;
        (void)fromTask;
    }
    /// The task's tunnel device `device` was taken from its program (taken down, renamed or
    /// removed by someone else), and the task is ending; raised only by the OpenVPN task, from
    /// its device watch's thread, before the task's end.
    virtual void interactiveTaskLostDevice(const QString& device,
                                           const std::shared_ptr<QFInteractiveTask>& fromTask) {
        (void)device;
        (void)fromTask;
    }
};
