#pragma once
// Writes of the control task fenced by the updater lease. The holder looks at its deadline before
// each write, but a write already sent can still arrive after the lease has moved: a partition
// that TCP heals later, a freeze between the check and the send, a proxy that holds bytes. So each
// SETEX and DEL runs in Redis as one script that writes only while the lease key holds this
// instance's token, and a late write of an old holder changes nothing.
#include <memory>

#include "lib/base/result.hpp"
#include "lib/redis/client.hpp"
#include "src/services/lease.hpp"

namespace realtime::services {

// A client whose SetEx and Del are fenced by `lease`; every other call goes to `inner` unchanged.
// A write refused because the key holds no longer our token tells the lease that it is lost, and
// fails with an error that IsFenceRefusal recognises.
std::shared_ptr<redis::Client> FenceWrites(std::shared_ptr<redis::Client> inner,
                                           std::shared_ptr<UpdaterLease> lease);

// Whether a write failed because the lease key no longer holds our token: nothing was written.
bool IsFenceRefusal(const Status& status);

}  // namespace realtime::services
