// Runs a callback on the dispatch thread at a named point of a transfer
// request, found by the registry mutex's locks and unlocks, which the test
// executable interposes: a way to act between two steps of one request that
// take the lock apart.
#pragma once

#include <functional>

namespace gptl::test::registry_lock_hook {

// The points of a transfer request, in the order the dispatch thread
// reaches them: the dispatcher takes the registry lock to read the sector
// size it bounds the data by; partition access takes it to resolve the
// handle; with that lock released, the transfer goes to storage.
enum class Point { kSectorSizeCheck, kHandleCheck, kTransfer };
// The registry locks a transfer request takes.
inline constexpr int kLocks = 2;

// Before the dispatch thread reaches `point` of the next request, `fn` runs
// on that thread, once. Arm while the dispatch thread waits for a request.
void arm(Point point, std::function<void()> fn);
// Ends the arming. Fails the case when the request took more registry locks
// than kLocks: a lock added on the path would otherwise move the hook
// silently to another step; give it a point here instead.
void disarm();
// True once the callback has run since the last arm.
bool fired();

}  // namespace gptl::test::registry_lock_hook
