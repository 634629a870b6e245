// Runs a callback on the dispatch thread just before its n-th lock of the
// registry mutex, by interposing pthread_mutex_lock in the test executable:
// a way to act between two steps of one request that take the lock apart.
#pragma once

#include <functional>

namespace registry_lock_hook {

// Before the dispatch thread's `nth` (1-based) lock of the registry mutex
// from now on, `fn` runs on that thread, once.
void arm(int nth, std::function<void()> fn);
void disarm();
// True once the callback has run since the last arm.
bool fired();

}  // namespace registry_lock_hook
