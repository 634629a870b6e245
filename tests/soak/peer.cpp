// The soak's secure side: connects to the listener through the stand-in
// channel and carries out the driver's operations one at a time, on the
// socket pair at descriptor 3. Exits 0 after kQuit, 1 when the driver goes
// away, 2 when it cannot connect.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "trovix_secure.h"

#include "soak_proto.h"

namespace {

using namespace gptl::test::soak;

trovix_session *g_session;
uint8_t *g_buf;

int connect_listener(uint32_t id) {
    const int rc = trovix_secure_connect(id, kCallMs, &g_session);
    g_buf = rc == 0 ? static_cast<uint8_t *>(trovix_secure_buffer(g_session)) : nullptr;
    return rc;
}

Result call(const Op &op) {
    Result r{};
    r.rsp_offset = -1;
    for (uint32_t i = 0; i < op.interrupts && r.rc == 0; ++i)
        r.rc = trovix_secure_interrupt(g_session);
    if (r.rc != 0) return r;
    memcpy(g_buf, op.req, op.req_len);
    if (op.data_len != 0) fill(g_buf + op.data_offset, op.data_len, op.data_seed);
    const void *rsp = nullptr;
    uint32_t len = 0;
    r.rc = trovix_secure_call(g_session, op.req_len, kCallMs, &rsp, &len);
    if (r.rc != 0) return r;
    const auto *p = static_cast<const uint8_t *>(rsp);
    if (p >= g_buf && p < g_buf + trovix_secure_buffer_size(g_session))
        r.rsp_offset = static_cast<int32_t>(p - g_buf);
    r.rsp_len = len;
    memcpy(r.rsp, p, len < sizeof r.rsp ? len : sizeof r.rsp);
    if (op.read_len != 0) r.read_hash = hash(g_buf + 20, op.read_len);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const auto id = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
    if (connect_listener(id) != 0) return 2;
    for (;;) {
        Op op;
        if (recv(kPeerFd, &op, sizeof op, 0) != static_cast<ssize_t>(sizeof op)) return 1;
        Result r{};
        switch (op.kind) {
            case OpKind::kCall:
                r = call(op);
                break;
            case OpKind::kReconnect:
                trovix_secure_disconnect(g_session);
                r.rc = connect_listener(id);
                break;
            case OpKind::kQuit:
                trovix_secure_disconnect(g_session);
                return 0;
        }
        if (send(kPeerFd, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) return 1;
    }
}
