#pragma once
// Start-up notice to the service manager (systemd's Type=notify), without libsystemd: one
// datagram to the socket that $NOTIFY_SOCKET names, as sd_notify(3) describes.
#include "lib/base/result.hpp"

namespace realtime::notify {

// Sends "READY=1". Nothing happens without $NOTIFY_SOCKET (not started by systemd, or by a unit of
// another type). A path starting with '@' is in the abstract namespace.
Status Ready();

}  // namespace realtime::notify
