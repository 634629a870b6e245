#include <atomic>

#include "gpt/registry.h"
#include "gpt_listener.h"
#include "gpt_listener_msg.h"
#include "partition/partition.h"
#include "service/service.h"
#include "util/log.h"
#include "util/util.h"

using gptl::g_gpthandle;
using gptl::load_le32;
using gptl::store_le32;

namespace {

// The largest request layout; the copy the dispatcher decides from.
constexpr size_t kRequestLen = sizeof(gpt_msg_lookup_req);
// These bounds keep the handlers' offsetof reads inside the copy; a new request layout needs its
// own term here, and a larger kRequestLen if it is longer than the lookup's.
static_assert(sizeof(gpt_msg_transfer_req) <= kRequestLen &&
              sizeof(gpt_msg_partition_req) <= kRequestLen);

uint8_t *shared_buf() {
    return g_gpthandle != nullptr ? static_cast<uint8_t *>(g_gpthandle->shared_buf) : nullptr;
}

// Logs the outcome of a known command's send; every served request ends so.
// "ioctl_continue_command", a call this library never makes, and the blank
// before the line's end are the system's own text, as in every copy below.
void finish_known(int32_t send_ret) {
    // A failed send is only logged: the handler returns as usual and dispatch goes on to the next
    // receive, so one lost answer does not end the service.
    if (send_ret == 0) {
        SVC_LOGD("Trovix send response complete");
    } else {
        SVC_LOGE("Trovix send response failed!");
    }
    SVC_LOGD("ioctl_continue_command finished! and return %d ", 0);
}

void serve_lookup(const uint8_t *req) {
    gpt_part_info info;
    // Cleared first so that the fields sent below have defined values even where a failing
    // gpt_init leaves them alone.
    memset(&info, 0, sizeof info);
    memcpy(info.guid, req + offsetof(gpt_msg_lookup_req, guid), sizeof info.guid);
    const int32_t status = gpt_init(&info);

    uint8_t rsp[sizeof(gpt_msg_lookup_rsp)] = {};
    const uint32_t version = load_le32(req + offsetof(gpt_msg_lookup_req, version));
    store_le32(rsp + offsetof(gpt_msg_lookup_rsp, cmd),
               load_le32(req + offsetof(gpt_msg_lookup_req, cmd)));
    store_le32(rsp + offsetof(gpt_msg_lookup_rsp, buf_size), GPT_LISTENER_BUF_SIZE);
    // Versions 0 and 1 get the shorter layout. Any version from 2 up is answered as version 2 with
    // sector_size added, so a request with version 5 gets a response marked 2.
    uint32_t len = GPT_MSG_LOOKUP_RSP_V1_LEN;
    if (version == 0) {
        // Version 0 gets a fixed refusal whatever the lookup found.
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, version), 1);
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, status), static_cast<uint32_t>(-EIO));
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, num_sectors), 0);
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, ctx_id), GPT_CTX_ID_NONE);
    } else {
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, version), version == 1 ? 1 : 2);
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, status), static_cast<uint32_t>(status));
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, num_sectors), info.num_sectors);
        store_le32(rsp + offsetof(gpt_msg_lookup_rsp, ctx_id), info.ctx_id);
        if (version != 1) {
            store_le32(rsp + offsetof(gpt_msg_lookup_rsp, sector_size), info.sector_size);
            len = GPT_MSG_LOOKUP_RSP_V2_LEN;
        }
    }
    finish_known(Trovix_send_resp(g_gpthandle, rsp, len));
}

// True when num_sectors sectors of sector_size bytes at data_offset lie
// inside the shared buffer.
bool within_buffer(uint32_t data_offset, uint32_t num_sectors, uint32_t sector_size) {
    uint64_t bytes, end;
    // The factors are widened to 64 bits first, since a 32-bit product could wrap to a small
    // number and pass. The end is exclusive: in the 528384-byte buffer, 128 sectors of 4096 bytes
    // at offset 4096 end at exactly 528384 and fit, while 129 do not. A zero count or sector size
    // leaves only the offset to be tested.
    return !__builtin_mul_overflow(uint64_t{num_sectors}, uint64_t{sector_size}, &bytes) &&
           !__builtin_add_overflow(uint64_t{data_offset}, bytes, &end) &&
           end <= GPT_LISTENER_BUF_SIZE;
}

void serve_transfer(uint8_t *buf, const uint8_t *req) {
    const uint32_t cmd = load_le32(req + offsetof(gpt_msg_transfer_req, cmd));
    const uint32_t ctx_id = load_le32(req + offsetof(gpt_msg_transfer_req, ctx_id));
    const uint32_t start_lba = load_le32(req + offsetof(gpt_msg_transfer_req, start_lba));
    const uint32_t num_sectors = load_le32(req + offsetof(gpt_msg_transfer_req, num_sectors));
    const bool is_read = cmd == GPT_CMD_READ;
    const uint32_t data_offset = is_read
                                     ? GPT_MSG_READ_DATA_OFFSET
                                     : load_le32(req + offsetof(gpt_msg_transfer_req, data_offset));
    SVC_LOGD("CMD:%d, ctx_id: 0x%x, start_lba: 0x%x, num_sectors: %d\n", cmd, ctx_id, start_lba,
             num_sectors);

    int32_t status;
    uint32_t num_bytes = 0;
    // The word is 0 while the transfer runs, as gpt_read and gpt_write leave
    // it on entry: a write's data at a low data_offset takes it along.
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, num_bytes), 0);
    // The transfer runs with the sector size checked here, or not at all: a
    // discovery on the host's thread may change it in between.
    const uint32_t sector_size = gptl::current_sector_size();
    if (!within_buffer(data_offset, num_sectors, sector_size)) {
        SVC_LOGE(
            "CMD:%d, transfer outside the shared buffer refused: start_lba: 0x%x, "
            "num_sectors: %u, data_offset: 0x%x\n",
            cmd, start_lba, num_sectors, data_offset);
        status = -EINVAL;
    } else if (is_read) {
        status = gptl::partition_read(ctx_id, start_lba, num_sectors, buf + data_offset, &num_bytes,
                                      sector_size);
    } else {
        status = gptl::partition_write(ctx_id, start_lba, num_sectors, buf + data_offset,
                                       &num_bytes, sector_size);
    }
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, status), static_cast<uint32_t>(status));
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, num_bytes), num_bytes);
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, rsp_len), GPT_MSG_TRANSFER_RSP_LEN);
    SVC_LOGD("CMD:%d, status:%d\n", cmd, status);
    finish_known(Trovix_send_resp(g_gpthandle, buf, GPT_MSG_TRANSFER_RSP_LEN));
}

// Answers every request alike, using version and dev_id for the log alone. GPT_CTX_ID_NONE has
// bits of GPT_CTX_ID_INVALID_MASK set, so it cannot equal a handle such as (31 << 16) | 255.
void serve_partition_req(uint8_t *buf, const uint8_t *req) {
    const uint32_t version = load_le32(req + offsetof(gpt_msg_partition_req, version));
    const auto dev_id =
        static_cast<int32_t>(load_le32(req + offsetof(gpt_msg_partition_req, dev_id)));
    SVC_LOGD("gpt_partition_req: version = 0x%x, dev_id = %d", version, dev_id);
    store_le32(buf + offsetof(gpt_msg_partition_rsp, cmd),
               load_le32(req + offsetof(gpt_msg_partition_req, cmd)));
    store_le32(buf + offsetof(gpt_msg_partition_rsp, ctx_id), GPT_CTX_ID_NONE);
    store_le32(buf + offsetof(gpt_msg_partition_rsp, status), 0);
    store_le32(buf + offsetof(gpt_msg_partition_rsp, rsp_len), GPT_MSG_PARTITION_RSP_LEN);
    finish_known(Trovix_send_resp(g_gpthandle, buf, GPT_MSG_PARTITION_RSP_LEN));
}

void serve_unsupported(uint8_t *buf, uint32_t cmd) {
    SVC_LOGE("GPT command %d not supported, returning ERROR!", cmd);
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, cmd), cmd);
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, status),
               static_cast<uint32_t>(GPT_MSG_STATUS_UNSUPPORTED));
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, num_bytes), 0);
    store_le32(buf + offsetof(gpt_msg_transfer_rsp, rsp_len), GPT_MSG_TRANSFER_RSP_LEN);
    const int32_t ret = Trovix_send_resp(g_gpthandle, buf, GPT_MSG_TRANSFER_RSP_LEN);
    SVC_LOGD("ioctl_continue_command finished! and return %d ", ret);
}

}  // namespace

void *gptl::dispatch(void *) {
    // The trailing blanks here, and "Trovix_rcv_req" for Trovix_receive_req,
    // are the system's own text.
    SVC_LOGD("GPT_SERVICE Dispatch starts! ");
    for (;;) {
        SVC_LOGD("before calling ioctl to read the next gpt_cmd");
        const int32_t ret = Trovix_receive_req(g_gpthandle, shared_buf(), GPT_LISTENER_BUF_SIZE);
        if (ret == TROVIX_ERESTARTSYS) {
            SVC_LOGE("Trovix_rcv_req got restartsys, resending the request\n");
            continue;
        }
        if (ret != 0) {
            SVC_LOGE("Trovix_rcv_req failed: ret value: %d\n", ret);
            SVC_LOGD("GPT_SERVICE Dispatch ends! ");
            pthread_exit(nullptr);
        }
        SVC_LOGD("got the req here! ret=%d", ret);
        uint8_t *buf = shared_buf();
        if (buf == nullptr) {
            // "quiting", though the loop goes on: the system's own text.
            SVC_LOGE("REQ pointer is NULL, quiting now!");
            SVC_LOGD("ioctl_continue_command finished! and return %d ", 0);
            continue;
        }
        // The secure side shares the buffer: take the request once and decide
        // from this copy only. The fence keeps the compiler from dropping the
        // copy and loading the fields from the buffer later, where the secure
        // side may have changed them (a double fetch); no CPU fence is needed,
        // since the receive call has already ordered the buffer's bytes.
        uint8_t req[kRequestLen];
        memcpy(req, buf, sizeof req);
        std::atomic_signal_fence(std::memory_order_seq_cst);

        // Every request starts with its command id.
        const uint32_t cmd = load_le32(req);
        SVC_LOGD("Received command id = %d", cmd);
        switch (cmd) {
            case GPT_CMD_INIT:
                serve_lookup(req);
                break;
            case GPT_CMD_READ:
            case GPT_CMD_WRITE:
                serve_transfer(buf, req);
                break;
            case GPT_CMD_PARTITION_REQ:
                serve_partition_req(buf, req);
                break;
            default:
                serve_unsupported(buf, cmd);
                break;
        }
    }
}
