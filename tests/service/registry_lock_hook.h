// Runs a callback on the dispatch thread just before it takes the registry
// mutex at a named point of a transfer request, by interposing
// pthread_mutex_lock in the test executable: a way to act between two steps
// of one request that take the lock apart.
#pragma once

#include <functional>

namespace registry_lock_hook {

// Where a transfer request takes the registry lock, in the order the
// dispatch thread reaches them: the dispatcher reads the sector size it
// bounds the data by, then partition access resolves the handle.
enum class Point { kSectorSizeCheck, kHandleCheck };
inline constexpr int kPoints = 2;

// Before the dispatch thread reaches `point` of the next request, `fn` runs
// on that thread, once. Arm while the dispatch thread waits for a request.
void arm(Point point, std::function<void()> fn);
// Ends the arming. Fails the case when the request took more registry locks
// than the points above name: a lock added on the path would otherwise move
// the hook silently to another step; name it here instead.
void disarm();
// True once the callback has run since the last arm.
bool fired();

}  // namespace registry_lock_hook
