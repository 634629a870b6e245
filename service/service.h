// Listener service globals and the dispatch thread; internal to the library.
#pragma once

#include <pthread.h>

#include "TrovixAPI.h"

namespace gptl {

// Handle of the registered listener; written by gpt_start before the
// dispatch thread exists, read by that thread and by gpt_close.
extern trovix_handle *g_gpthandle;
// Thread id written by gpt_start, joined by gpt_close.
extern pthread_t g_dispatch_thread;

// Body of the dispatch thread: serves requests until a receive fails, then
// ends the thread with pthread_exit. The argument is ignored.
void *dispatch(void *arg);

}  // namespace gptl
