/** @brief The process's one user-space TCP/IP stack (lwIP): its start and its core lock. */
#include "helper/webrequest/virtualnet/QFLwIPStack.h"

// The Unix port's options header declares its core-lock functions without C linkage.
extern "C" {
#include <lwip/tcpip.h>
}

#include <future>
#include <mutex>

void QFLwIPStack::start() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::promise<void> ready;
        std::future<void> readyFuture = ready.get_future();
        tcpip_init([](void* argument) { static_cast<std::promise<void>*>(argument)->set_value(); },
                   &ready);
        readyFuture.wait();
    });
}

QFLwIPStack::CoreLock::CoreLock() {
    LOCK_TCPIP_CORE();
}

QFLwIPStack::CoreLock::~CoreLock() {
    UNLOCK_TCPIP_CORE();
}
