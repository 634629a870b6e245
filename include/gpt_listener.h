/*
 * Normal-world storage listener for a trusted application: GPT partition
 * lookup by type GUID and partition-relative sector access on the boot
 * storage (eMMC or UFS).
 *
 * Plain C; every layout below is part of the exported interface and is
 * pinned by static assertions at the end of this file.
 */
#ifndef GPT_LISTENER_H
#define GPT_LISTENER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GPT_LISTENER_API __attribute__((visibility("default")))
#else
#define GPT_LISTENER_API
#endif

#define GPT_MAX_DISKS 32
#define GPT_MAX_ENTRIES 256

#define GPT_DEV_EMMC 8
#define GPT_DEV_UFS 10
#define GPT_DEV_UNKNOWN 0x7fffffff

/*
 * Listener commands. GPT_CMD_INIT is the lookup by type GUID (it runs
 * discovery first only if none has completed); "init" also names two
 * functions below: gpt_init is discovery if pending, then the lookup, and
 * gpt_init_service is discovery alone, gpt_init(NULL).
 */
#define GPT_CMD_INIT 0x401
#define GPT_CMD_READ 0x402
#define GPT_CMD_WRITE 0x403
#define GPT_CMD_PARTITION_REQ 0x404

/* Size of the shared listener buffer, and the length of every receive. */
#define GPT_LISTENER_BUF_SIZE 0x81000

/* A valid ctx_id has none of these bits set: (disk << 16) | entry. */
#define GPT_CTX_ID_INVALID_MASK 0xffe0ff00u
#define GPT_CTX_ID_NONE 0xffffffffu

/* Global state of the registry (16 bytes). */
typedef struct gpt_state {
    uint32_t initialized; /* 0: discovery pending or failed; 1: done */
    int32_t dev_type;     /* GPT_DEV_*; 0 before the first discovery */
    uint32_t sector_size; /* 512 (eMMC) or 4096 (UFS); 0 until detected */
    uint32_t num_disks;   /* records of disk_array filled by the last scan */
} gpt_state;

/* One disk of the boot storage (33,408 bytes). */
typedef struct gpt_disk {
    char name[128];                        /* offset 0: entry in /sys/block */
    uint8_t header[512];                   /* offset 128: first 512 bytes of LBA 1 */
    uint8_t entries[GPT_MAX_ENTRIES][128]; /* offset 640: partition entry slots */
} gpt_disk;

/* Lookup request and answer (28 bytes). */
typedef struct gpt_part_info {
    uint32_t sector_size; /* offset 0, out */
    uint32_t ctx_id;      /* offset 4, out: handle or GPT_CTX_ID_NONE */
    uint32_t num_sectors; /* offset 8, out: partition length, low 32 bits */
    uint8_t guid[16];     /* offset 12, in: type GUID in on-disk byte order */
} gpt_part_info;

/*
 * The registry. Written only by discovery, read by everything else; zero at
 * load and never cleared.
 */
GPT_LISTENER_API extern gpt_state gpt;
GPT_LISTENER_API extern gpt_disk disk_array[GPT_MAX_DISKS];
GPT_LISTENER_API extern const uint8_t null_guid[16];

/*
 * Service entry points, called from the host's thread.
 * gpt_init_service: runs discovery; returns gpt_init(NULL).
 * gpt_start: registers the listener under listener_id and starts the dispatch
 *   thread; 0 on success (also when registration answers -2), -1 on failure
 *   or while a service is already registered or its thread not yet joined.
 * gpt_close: unregisters and joins the dispatch thread; returns the
 *   unregistration result, -1 on failure (the service then keeps running).
 *   A gpt_close while another one joins the thread does not wait for it.
 */
GPT_LISTENER_API int32_t gpt_init_service(void);
GPT_LISTENER_API int32_t gpt_start(uint32_t listener_id);
GPT_LISTENER_API int32_t gpt_close(void);

/*
 * Discovery (part_info NULL) and lookup by type GUID. Thread-safe: discovery
 * runs once even when called from several threads. Returns 0, -22 (GUID zero
 * or not found, /sys/block unreadable) or the status of a failed GPT read.
 * When discovery finds the boot device neither eMMC nor UFS, it counts as
 * done: 0 is returned and no lookup takes place, part_info left untouched.
 */
GPT_LISTENER_API int32_t gpt_init(gpt_part_info *part_info);

/*
 * Partition-relative transfer of count sectors starting at start. buf must
 * hold count x gpt.sector_size bytes: its size is not passed, the caller
 * bounds count by it. out_bytes must be non-null; it is 0 after every
 * failure and after every write. Returns 0, -22 for a bad handle or range,
 * or the transfer's status (-22, -5, or a positive errno of a failed open).
 * A run that passes the disk's end (a partition the GPT places beyond it)
 * answers -5; a write then leaves the sectors before the end written, as
 * the block node's one write moves what fits. The run is not checked
 * against the disk's size first.
 *
 * Handles: stricter than GPT_CTX_ID_INVALID_MASK. Refused with -22, nothing
 * moved, are a handle with mask bits set, a disk index at or past
 * gpt.num_disks, an entry index at or past the disk's entry count (its
 * header's NumberOfPartitionEntries, at most GPT_MAX_ENTRIES), and an empty
 * slot (unique GUID zero). Any other slot is served, whether or not a
 * lookup would return it (a type shared with a winning partition, a zero
 * type GUID); a slot whose last LBA lies below its first refuses every run.
 *
 * Threads and discovery: callable from any thread, also while gpt_init
 * runs on another. The handle is checked, and the disk, the partition's
 * bounds, the sector size and the device type are copied, under the lock
 * that discovery and lookup hold; the transfer then runs without it, with
 * those copies, so a discovery in between changes nothing of a request
 * under way. Transfers are not ordered among themselves: two that overlap
 * on the disk land in whatever order the kernel completes them. Neither
 * call runs discovery: before the first scan every handle is refused; after
 * a failed discovery a handle is checked against what that scan left in the
 * registry.
 */
GPT_LISTENER_API int32_t gpt_read(uint32_t ctx_id, uint32_t start, uint32_t count, void *buf,
                                  uint32_t *out_bytes);
GPT_LISTENER_API int32_t gpt_write(uint32_t ctx_id, uint32_t start, uint32_t count, const void *buf,
                                   uint32_t *out_bytes);

/* 0 when the run lies inside the partition that ctx_id names, -1 otherwise. */
GPT_LISTENER_API int32_t parti_access_sanity_check(uint32_t ctx_id, uint32_t start, uint32_t count);

/*
 * Whole-block SCSI READ(10)/WRITE(10) with FUA through the disk's bsg node,
 * in sectors of gpt.sector_size; buf holds size bytes. bdev_name is the
 * disk's name under /sys/block. Returns 0, -19 (no bsg node), a positive
 * errno (open failed), -12 (read: no bounce buffer), -5 (a SCSI error, or
 * GOOD status with a residual: fewer bytes moved than asked is a failure,
 * never a short success), -1 (ioctl failed) or -22: a write of a size that
 * is not whole sectors, a sector size of 0 (before discovery: every read,
 * every write of a nonzero size), or a run that would pass LBA 2^32 - 1.
 * The node is looked up and opened before the size is checked, so -19 and
 * the errno come first.
 */
GPT_LISTENER_API int32_t ufs_bsg_read(const char *bdev_name, uint32_t lba, size_t size, void *buf);
GPT_LISTENER_API int32_t ufs_bsg_write(const char *bdev_name, uint32_t lba, size_t size,
                                       const void *buf);

#ifdef __cplusplus
} /* extern "C" */
#define GPT_LISTENER_STATIC_ASSERT static_assert
#else
#define GPT_LISTENER_STATIC_ASSERT _Static_assert
#endif

GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_state) == 16, "gpt_state size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_state, initialized) == 0, "initialized");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_state, dev_type) == 4, "dev_type");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_state, sector_size) == 8, "sector_size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_state, num_disks) == 12, "num_disks");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_disk) == 33408, "gpt_disk size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_disk, name) == 0, "name");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_disk, header) == 128, "header");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_disk, entries) == 640, "entries");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_disk[GPT_MAX_DISKS]) == 1069056, "disk_array size");
GPT_LISTENER_STATIC_ASSERT(sizeof(gpt_part_info) == 28, "gpt_part_info size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_part_info, sector_size) == 0, "sector_size");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_part_info, ctx_id) == 4, "ctx_id");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_part_info, num_sectors) == 8, "num_sectors");
GPT_LISTENER_STATIC_ASSERT(offsetof(gpt_part_info, guid) == 12, "guid");

#endif /* GPT_LISTENER_H */
