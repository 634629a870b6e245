/*
 * Listener side of the secure-channel client library. On a device the
 * platform provides this library; on a host, platform/trovix builds a
 * stand-in with the same four calls.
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
 */
int32_t Trovix_register_listener(trovix_handle **handle, uint32_t listener_id,
                                 uint32_t buf_size, uint32_t flags);

/* -1: failed, still registered. Otherwise every waiting and later receive on
 * the handle fails with a value other than 0 and -512; the handle record
 * stays readable. A null handle is refused. */
int32_t Trovix_unregister_listener(trovix_handle *handle);

/* Blocks until a request is in buf. 0: request there; -512: interrupted,
 * call again; anything else: the listener can no longer receive. */
int32_t Trovix_receive_req(trovix_handle *handle, void *buf, uint32_t len);

/* Hands len bytes at rsp to the secure side as the answer to the request
 * last received. 0: delivered. */
int32_t Trovix_send_resp(trovix_handle *handle, const void *rsp, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* TROVIX_API_H */
