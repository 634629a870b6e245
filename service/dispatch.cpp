#include "service/service.h"

#include "gpt/gpt.h"
#include "gpt_listener.h"
#include "partition/partition.h"
#include "util/util.h"

using gptl::g_gpthandle;
using gptl::kTagService;
using gptl::load_le32;
using gptl::store_le32;

namespace {

constexpr uint32_t kLookupV1Len = 24;
constexpr uint32_t kLookupV2Len = 44;
constexpr uint32_t kTransferRspLen = 20;
constexpr uint32_t kPartitionRspLen = 16;
constexpr uint32_t kReadDataOffset = 20;
// The largest request layout: the lookup's GUID ends at byte 28.
constexpr size_t kRequestLen = 28;
constexpr int32_t kUnsupported = -7;

uint8_t *shared_buf() {
    return g_gpthandle != nullptr ? static_cast<uint8_t *>(g_gpthandle->shared_buf) : nullptr;
}

// Logs the outcome of a known command's send; every served request ends so.
void finish_known(int32_t send_ret) {
    if (send_ret == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTagService, "Trovix send response complete");
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTagService, "Trovix send response failed!");
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                        "ioctl_continue_command finished! and return %d ", 0);
}

void serve_lookup(const uint8_t *req) {
    gpt_part_info info;
    memset(&info, 0, sizeof info);
    memcpy(info.guid, req + 12, sizeof info.guid);
    const int32_t status = gpt_init(&info);

    uint8_t rsp[kLookupV2Len] = {};
    const uint32_t version = load_le32(req + 4);
    store_le32(rsp + 0, load_le32(req));
    store_le32(rsp + 16, GPT_LISTENER_BUF_SIZE);
    uint32_t len = kLookupV1Len;
    if (version == 0) {
        // Version 0 gets a fixed refusal whatever the lookup found.
        store_le32(rsp + 4, 1);
        store_le32(rsp + 8, static_cast<uint32_t>(-EIO));
        store_le32(rsp + 12, 0);
        store_le32(rsp + 20, GPT_CTX_ID_NONE);
    } else {
        store_le32(rsp + 4, version == 1 ? 1 : 2);
        store_le32(rsp + 8, static_cast<uint32_t>(status));
        store_le32(rsp + 12, info.num_sectors);
        store_le32(rsp + 20, info.ctx_id);
        if (version != 1) {
            store_le32(rsp + 24, info.sector_size);
            len = kLookupV2Len;
        }
    }
    finish_known(Trovix_send_resp(g_gpthandle, rsp, len));
}

// True when num_sectors sectors of sector_size bytes at data_offset lie
// inside the shared buffer.
bool within_buffer(uint32_t data_offset, uint32_t num_sectors, uint32_t sector_size) {
    uint64_t bytes, end;
    return !__builtin_mul_overflow(uint64_t{num_sectors}, uint64_t{sector_size}, &bytes) &&
           !__builtin_add_overflow(uint64_t{data_offset}, bytes, &end) &&
           end <= GPT_LISTENER_BUF_SIZE;
}

void serve_transfer(uint8_t *buf, const uint8_t *req) {
    const uint32_t cmd = load_le32(req);
    const uint32_t ctx_id = load_le32(req + 4);
    const uint32_t start_lba = load_le32(req + 8);
    const uint32_t num_sectors = load_le32(req + 12);
    const bool is_read = cmd == GPT_CMD_READ;
    const uint32_t data_offset = is_read ? kReadDataOffset : load_le32(req + 20);
    __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                        "CMD:%d, ctx_id: 0x%x, start_lba: 0x%x, num_sectors: %d\n", cmd, ctx_id,
                        start_lba, num_sectors);

    int32_t status;
    uint32_t *num_bytes = reinterpret_cast<uint32_t *>(buf + 12);
    // The transfer runs with the sector size checked here, or not at all: a
    // discovery on the host's thread may change it in between.
    const uint32_t sector_size = gptl::current_sector_size();
    if (!within_buffer(data_offset, num_sectors, sector_size)) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService,
                            "CMD:%d, transfer outside the shared buffer refused: start_lba: 0x%x, "
                            "num_sectors: %u, data_offset: 0x%x\n",
                            cmd, start_lba, num_sectors, data_offset);
        *num_bytes = 0;
        status = -EINVAL;
    } else if (is_read) {
        status = gptl::partition_read(ctx_id, start_lba, num_sectors, buf + data_offset,
                                      num_bytes, sector_size);
    } else {
        status = gptl::partition_write(ctx_id, start_lba, num_sectors, buf + data_offset,
                                       num_bytes, sector_size);
    }
    store_le32(buf + 8, static_cast<uint32_t>(status));
    store_le32(buf + 16, kTransferRspLen);
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "CMD:%d, status:%d\n", cmd, status);
    finish_known(Trovix_send_resp(g_gpthandle, buf, kTransferRspLen));
}

void serve_partition_req(uint8_t *buf, const uint8_t *req) {
    const uint32_t version = load_le32(req + 4);
    const int32_t dev_id = static_cast<int32_t>(load_le32(req + 8));
    __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                        "gpt_partition_req: version = 0x%x, dev_id = %d", version, dev_id);
    store_le32(buf + 0, load_le32(req));
    store_le32(buf + 4, GPT_CTX_ID_NONE);
    store_le32(buf + 8, 0);
    store_le32(buf + 12, kPartitionRspLen);
    finish_known(Trovix_send_resp(g_gpthandle, buf, kPartitionRspLen));
}

void serve_unsupported(uint8_t *buf, uint32_t cmd) {
    __android_log_print(ANDROID_LOG_ERROR, kTagService,
                        "GPT command %d not supported, returning ERROR!", cmd);
    store_le32(buf + 0, cmd);
    store_le32(buf + 8, static_cast<uint32_t>(kUnsupported));
    store_le32(buf + 12, 0);
    store_le32(buf + 16, kTransferRspLen);
    const int32_t ret = Trovix_send_resp(g_gpthandle, buf, kTransferRspLen);
    __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                        "ioctl_continue_command finished! and return %d ", ret);
}

}  // namespace

void *gptl::dispatch(void *) {
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "GPT_SERVICE Dispatch starts! ");
    for (;;) {
        __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                            "before calling ioctl to read the next gpt_cmd");
        const int32_t ret = Trovix_receive_req(g_gpthandle, shared_buf(), GPT_LISTENER_BUF_SIZE);
        if (ret == TROVIX_ERESTARTSYS) {
            __android_log_print(ANDROID_LOG_ERROR, kTagService,
                                "Trovix_rcv_req got restartsys, resending the request\n");
            continue;
        }
        if (ret != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTagService,
                                "Trovix_rcv_req failed: ret value: %d\n", ret);
            __android_log_print(ANDROID_LOG_DEBUG, kTagService, "GPT_SERVICE Dispatch ends! ");
            pthread_exit(nullptr);
        }
        __android_log_print(ANDROID_LOG_DEBUG, kTagService, "got the req here! ret=%d", ret);
        uint8_t *buf = shared_buf();
        if (buf == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTagService, "REQ pointer is NULL, quiting now!");
            __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                                "ioctl_continue_command finished! and return %d ", 0);
            continue;
        }
        // The secure side shares the buffer: take the request once and decide
        // from this copy only.
        uint8_t req[kRequestLen];
        memcpy(req, buf, sizeof req);
        __asm__ __volatile__("" ::: "memory");

        const uint32_t cmd = load_le32(req);
        __android_log_print(ANDROID_LOG_DEBUG, kTagService, "Received command id = %d", cmd);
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
