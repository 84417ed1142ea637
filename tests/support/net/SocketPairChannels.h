/** @brief Two ends of one command channel joined by a socket pair, for tests without a listener. */
#pragma once

#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <memory>

struct SocketPairChannels {
    std::shared_ptr<QFTolvaneIPCConnection> applicationEnd; ///< hears what the helper sends
    std::shared_ptr<QFTolvaneIPCConnection> helperEnd;      ///< what the code under test writes to

    /// Both ends live; `application` answers the helper's requests, the helper's end has
    /// `helper` as delegate (none by default).
    static SocketPairChannels make(std::weak_ptr<QFTolvaneIPCDelegate> application,
                                   std::weak_ptr<QFTolvaneIPCDelegate> helper = {});
};
