/*
 * Listener side of the secure-channel client library. On a device the
 * platform provides this library; on a host, platform/trovix builds a
 * stand-in with the same four calls.
 *
 * The host stand-in (the secure side is trovix_secure.h):
 * - A registration under id N makes the listener own the Unix socket
 *   <dir>/listener-N.sock (SOCK_SEQPACKET) and a memfd of buf_size bytes
 *   mapped as the shared buffer; <dir> is $TROVIX_SOCKET_DIR, else
 *   /run/trovix. The id is held by a lock on <dir>/listener-N.lock, so it is
 *   registered once at a time across processes, and a dead listener's socket
 *   is taken over. A forked child shares the lock until it exits or execs.
 * - The secure side decides the answer through <dir>/listener-N.policy
 *   ("fail": -1, "decline": -2; no file: registered).
 * - A receive takes a secure-side session when none is connected (sessions
 *   may come before or after the registration, one at a time), hands it the
 *   memfd and waits for its request. A session that ends is not an error:
 *   the receive waits for the next one.
 * - All calls are thread-safe; one thread receives at a time (a second
 *   concurrent receive is refused).
 */
#ifndef TROVIX_API_H
#define TROVIX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only field a listener may read: the shared listener buffer. The
 * library's own state follows it in memory. */
typedef struct trovix_handle {
    void *shared_buf;
} trovix_handle;

/* Return of a receive interrupted before a request arrived; call again. */
#define TROVIX_ERESTARTSYS (-512)

/*
 * Registers a listener with a shared buffer of buf_size bytes and stores its
 * handle in *handle. -1: failed; -2: refused without a handle (the caller
 * reports success and starts nothing); any other value: registered.
 * Stand-in: 0 when registered. -1 also for a null handle, flags other than 0,
 * a size of 0 or above 64 MiB, an id already registered, or a failing system
 * call. *handle is written only on success. Each -1 is said on stderr, in
 * one line with the path and errno involved ("libTrovixAPI: listener N not
 * registered: ..."), since the caller's -1 cannot tell them apart.
 */
int32_t Trovix_register_listener(trovix_handle **handle, uint32_t listener_id, uint32_t buf_size,
                                 uint32_t flags);

/* -1: failed, still registered. Otherwise every waiting and later receive on
 * the handle fails with a value other than 0 and -512; the handle record
 * stays readable. A null handle is refused.
 * Stand-in: 0, or -1 for a handle that is null, not one of its own, or
 * already unregistered. A connected session sees its end at once and the id
 * is free again. The record is never freed (a few hundred bytes per
 * registration, kept until exit); the shared buffer stays mapped until a
 * receive on the handle has reported the unregistration, since the
 * listener's thread may still be moving data through it until then. */
int32_t Trovix_unregister_listener(trovix_handle *handle);

/* Blocks until a request is in buf. 0: request there; -512: interrupted,
 * call again; anything else: the listener can no longer receive.
 * Stand-in: -512 when a signal interrupts the wait or the secure side calls
 * trovix_secure_interrupt. -1 once unregistered, and for a null or unknown
 * handle, buf other than the handle's buffer, len 0 or beyond its size, or a
 * receive already in progress. A request still unanswered when the next
 * receive starts is dropped, and the secure side is told so. */
int32_t Trovix_receive_req(trovix_handle *handle, void *buf, uint32_t len);

/* Hands len bytes at rsp to the secure side as the answer to the request
 * last received. 0: delivered.
 * Stand-in: a response inside the shared buffer is not copied; the secure
 * side reads it where it lies, with whatever the listener left around it.
 * One elsewhere (at most 4096 bytes) travels over the socket and the buffer
 * is left as it is. -1: null handle or rsp, unregistered, no request
 * pending, len beyond the buffer size, a response running past or into the
 * buffer, or the session gone (that request is then given up).
 * When the session holds answers (trovix_secure_hold_answers, a test's
 * switch), a delivered answer returns only once the secure side releases
 * it, moves on or leaves, or the listener is unregistered. */
int32_t Trovix_send_resp(trovix_handle *handle, const void *rsp, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* TROVIX_API_H */
