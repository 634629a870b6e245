/*
 * Secure side of the host stand-in for the secure-channel library: lets a
 * process or a test thread play the trusted application against a listener
 * registered with TrovixAPI.h.
 *
 * Channel: the listener registered under id N owns the Unix socket
 * $TROVIX_SOCKET_DIR/listener-N.sock (default directory /run/trovix). A
 * session connects to it and receives the shared buffer's memfd, which it
 * maps. The listener accepts a session only while it waits in a receive and
 * serves one session at a time; others wait in the socket's backlog until
 * the current one disconnects.
 *
 * A session is used by one thread at a time. Results are 0 or a negative
 * errno value; timeouts are in milliseconds, a negative one waits forever.
 */
#ifndef TROVIX_SECURE_H
#define TROVIX_SECURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trovix_session trovix_session;

/* What Trovix_register_listener answers for an id. */
typedef enum trovix_policy {
    TROVIX_POLICY_ACCEPT = 0,   /* registers (the default) */
    TROVIX_POLICY_FAIL = -1,    /* registration fails with -1 */
    TROVIX_POLICY_DECLINE = -2, /* registration answers -2, no handle */
} trovix_policy;

/*
 * Sets the answer of every later registration of listener_id, in any process
 * using the same directory, until it is set again. Kept in the file
 * listener-N.policy ("fail" or "decline"; no file means accept). Registrations
 * already made are not affected. 0, or -errno of the file operation.
 */
int trovix_secure_set_policy(uint32_t listener_id, trovix_policy policy);

/* Room for a listener's socket path: sockaddr_un's sun_path. */
#define TROVIX_SECURE_PATH_MAX 108

/*
 * Writes the path of listener_id's socket, which exists while the listener
 * is registered, into out (out_len bytes, at most TROVIX_SECURE_PATH_MAX
 * used). 0, or -ENAMETOOLONG when it does not fit.
 */
int trovix_secure_socket_path(uint32_t listener_id, char *out, size_t out_len);

/*
 * Connects to listener_id and maps its shared buffer. Retries while the
 * listener is not registered yet, and waits until it takes the connection
 * (it does so in its receive), for at most timeout_ms in all.
 * 0 and *session set; -ETIMEDOUT; -EINVAL (null session, path too long);
 * -EPROTO (unexpected greeting); -ENOMEM; another -errno.
 */
int trovix_secure_connect(uint32_t listener_id, int timeout_ms, trovix_session **session);

/* The shared buffer as mapped in this process, and its size. Valid until
 * disconnect. */
void *trovix_secure_buffer(const trovix_session *session);
uint32_t trovix_secure_buffer_size(const trovix_session *session);

/*
 * Tells the listener that a request of req_len bytes is at the buffer's
 * start; its waiting (or next) receive returns 0.
 * 0; -EBUSY (a submitted request has no answer yet); -EINVAL (req_len beyond
 * the buffer); -ECONNRESET (listener gone).
 */
int trovix_secure_submit(trovix_session *session, uint32_t req_len);

/*
 * Waits for the answer to the submitted request. On 0, *rsp and *rsp_len are
 * the bytes the listener sent: inside the shared buffer if it sent them from
 * there (any data it left around them stays in the buffer), otherwise in a
 * copy owned by the session, valid until the next call on it.
 * -ETIMEDOUT (still outstanding; may wait again); -ENOMSG (the listener
 * dropped the request without an answer); -ECONNRESET (listener unregistered
 * or gone); -EPROTO; -EINVAL (nothing submitted, null argument).
 */
int trovix_secure_wait_response(trovix_session *session, int timeout_ms, const void **rsp,
                                uint32_t *rsp_len);

/* trovix_secure_submit, then trovix_secure_wait_response. */
int trovix_secure_call(trovix_session *session, uint32_t req_len, int timeout_ms, const void **rsp,
                       uint32_t *rsp_len);

/*
 * Makes the listener's waiting (or next) receive return -512 without a
 * request, as an interrupted wait does. 0; -ECONNRESET.
 */
int trovix_secure_interrupt(trovix_session *session);

/*
 * A test's switch, for the rest of the session: each answer the listener
 * sends returns to it only once this side calls trovix_secure_release (or
 * sends its next request, or leaves), so that what this side does on an
 * answer comes before anything the listener does after it. No listener
 * asks for it. 0; -ECONNRESET.
 */
int trovix_secure_hold_answers(trovix_session *session);

/* Lets the listener's held answer return. 0; -EINVAL (no answer held);
 * -ECONNRESET. */
int trovix_secure_release(trovix_session *session);

/* Closes the session and unmaps the buffer; the listener then waits for the
 * next session. Null is ignored. */
void trovix_secure_disconnect(trovix_session *session);

#ifdef __cplusplus
}
#endif

#endif /* TROVIX_SECURE_H */
