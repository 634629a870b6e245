/*
 * The listener messages: the request and response layouts that the trusted
 * application and the listener exchange in the shared listener buffer. The
 * command ids and the buffer size are in gpt_listener.h, included here.
 *
 * Plain C. Every field is a 32-bit little-endian word unless its type says
 * otherwise; read and write them at offsetof() the field with little-endian
 * loads and stores, never through a pointer cast into the buffer. Each
 * layout is pinned by static assertions at the end of this file.
 */
#ifndef GPT_LISTENER_MSG_H
#define GPT_LISTENER_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "gpt_listener.h"

/* Lookup request, GPT_CMD_INIT (28 bytes). */
typedef struct gpt_msg_lookup_req {
    uint32_t cmd;     /* offset 0: GPT_CMD_INIT */
    uint32_t version; /* offset 4: 1 short answer, 0 fixed refusal, other values version 2 */
    uint32_t unused;  /* offset 8: not read */
    uint8_t guid[16]; /* offset 12: type GUID in on-disk byte order */
} gpt_msg_lookup_req;

/*
 * Lookup response (44 bytes for version 2; versions 1 and 0 send the first
 * GPT_MSG_LOOKUP_RSP_V1_LEN bytes). Built apart from the shared buffer.
 */
typedef struct gpt_msg_lookup_rsp {
    uint32_t cmd;         /* offset 0: GPT_CMD_INIT */
    uint32_t version;     /* offset 4: 1 or 2, not an echo of the request */
    uint32_t status;      /* offset 8: signed; gpt_init's result, -5 for version 0 */
    uint32_t num_sectors; /* offset 12: partition length, low 32 bits */
    uint32_t buf_size;    /* offset 16: GPT_LISTENER_BUF_SIZE */
    uint32_t ctx_id;      /* offset 20: handle or GPT_CTX_ID_NONE */
    uint32_t sector_size; /* offset 24: version 2 only */
    uint8_t reserved[16]; /* offset 28: version 2 only, zero */
} gpt_msg_lookup_rsp;

#define GPT_MSG_LOOKUP_RSP_V1_LEN 24u
#define GPT_MSG_LOOKUP_RSP_V2_LEN 44u

/* Transfer request, GPT_CMD_READ and GPT_CMD_WRITE (24 bytes). */
typedef struct gpt_msg_transfer_req {
    uint32_t cmd;         /* offset 0 */
    uint32_t ctx_id;      /* offset 4: handle from a lookup */
    uint32_t start_lba;   /* offset 8: first sector, relative to the partition */
    uint32_t num_sectors; /* offset 12 */
    uint32_t unused;      /* offset 16: not read */
    uint32_t data_offset; /* offset 20: write only; where in the shared buffer the data lies */
} gpt_msg_transfer_req;

/*
 * Transfer response (20 bytes), written over the request; a read's data
 * follows it at GPT_MSG_READ_DATA_OFFSET. An unsupported command is answered
 * with the same layout, ctx_id left as the request had it.
 */
typedef struct gpt_msg_transfer_rsp {
    uint32_t cmd;       /* offset 0: as in the request */
    uint32_t ctx_id;    /* offset 4: as in the request */
    uint32_t status;    /* offset 8: signed */
    uint32_t num_bytes; /* offset 12: bytes read; 0 after a failure and after a write */
    uint32_t rsp_len;   /* offset 16: GPT_MSG_TRANSFER_RSP_LEN */
} gpt_msg_transfer_rsp;

#define GPT_MSG_TRANSFER_RSP_LEN 20u
#define GPT_MSG_READ_DATA_OFFSET 20u
/* Status of the answer to an unsupported command. */
#define GPT_MSG_STATUS_UNSUPPORTED (-7)

/* Partition request, GPT_CMD_PARTITION_REQ (12 bytes); only logged. */
typedef struct gpt_msg_partition_req {
    uint32_t cmd;     /* offset 0 */
    uint32_t version; /* offset 4 */
    uint32_t dev_id;  /* offset 8: signed */
} gpt_msg_partition_req;

/* Partition response (16 bytes), written over the request; fixed values. */
typedef struct gpt_msg_partition_rsp {
    uint32_t cmd;     /* offset 0: GPT_CMD_PARTITION_REQ */
    uint32_t ctx_id;  /* offset 4: GPT_CTX_ID_NONE */
    uint32_t status;  /* offset 8: 0 */
    uint32_t rsp_len; /* offset 12: GPT_MSG_PARTITION_RSP_LEN */
} gpt_msg_partition_rsp;

#define GPT_MSG_PARTITION_RSP_LEN 16u

GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_msg_lookup_req) == 28, "lookup_req size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_req, cmd) == 0, "cmd");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_req, version) == 4, "version");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_req, guid) == 12, "guid");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_msg_lookup_rsp) == GPT_MSG_LOOKUP_RSP_V2_LEN,
                           "lookup_rsp size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, cmd) == 0, "cmd");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, version) == 4, "version");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, status) == 8, "status");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, num_sectors) == 12, "num_sectors");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, buf_size) == 16, "buf_size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, ctx_id) == 20, "ctx_id");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, sector_size) == GPT_MSG_LOOKUP_RSP_V1_LEN,
                           "sector_size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_lookup_rsp, reserved) == 28, "reserved");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_msg_transfer_req) == 24, "transfer_req size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_req, ctx_id) == 4, "ctx_id");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_req, start_lba) == 8, "start_lba");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_req, num_sectors) == 12, "num_sectors");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_req, data_offset) == 20, "data_offset");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_msg_transfer_rsp) == GPT_MSG_TRANSFER_RSP_LEN,
                           "transfer_rsp size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_rsp, ctx_id) == 4, "ctx_id");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_rsp, status) == 8, "status");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_rsp, num_bytes) == 12, "num_bytes");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_transfer_rsp, rsp_len) == 16, "rsp_len");
GPT_LISTENER_STATIC_ASSERT(GPT_MSG_READ_DATA_OFFSET == sizeof(gpt_msg_transfer_rsp),
                           "read data follows the response");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_msg_partition_req) == 12, "partition_req size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_partition_req, version) == 4, "version");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_partition_req, dev_id) == 8, "dev_id");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_msg_partition_rsp) == GPT_MSG_PARTITION_RSP_LEN,
                           "partition_rsp size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_partition_rsp, ctx_id) == 4, "ctx_id");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_partition_rsp, status) == 8, "status");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_msg_partition_rsp, rsp_len) == 12, "rsp_len");

#endif /* GPT_LISTENER_MSG_H */
