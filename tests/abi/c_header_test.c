/* The public headers are plain C: this file is compiled as C11 and linked
 * against the shared library, taking the address of every export. */
#include <stdio.h>

#include "gpt_listener.h"
#include "gpt_listener_msg.h"

static int failures;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                \
        }                                                              \
    } while (0)

int main(void) {
    const void *exports[] = {
        (const void *)&gpt,         (const void *)disk_array,
        (const void *)null_guid,    (const void *)gpt_init_service,
        (const void *)gpt_start,    (const void *)gpt_close,
        (const void *)gpt_init,     (const void *)gpt_read,
        (const void *)gpt_write,    (const void *)parti_access_sanity_check,
        (const void *)ufs_bsg_read, (const void *)ufs_bsg_write,
    };
    for (size_t i = 0; i < sizeof exports / sizeof exports[0]; i++) CHECK(exports[i] != NULL);

    /* The state at load: every byte of the registry zero. */
    const unsigned char *p = (const unsigned char *)disk_array;
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof(gpt_disk) * GPT_MAX_DISKS; i++) nonzero += p[i] != 0;
    CHECK(nonzero == 0);
    CHECK(gpt.initialized == 0 && gpt.dev_type == 0 && gpt.sector_size == 0 && gpt.num_disks == 0);
    for (size_t i = 0; i < sizeof null_guid; i++) CHECK(null_guid[i] == 0);

    /* Disk 31 ends with the table; entry 255 is its last slot. */
    CHECK((const unsigned char *)&disk_array[31] - p == 31 * 33408);
    CHECK((const unsigned char *)disk_array[31].entries[255] + 128 - p == 1069056);
    CHECK(GPT_LISTENER_BUF_SIZE == 528384);
    CHECK(GPT_CMD_INIT == 1025 && GPT_CMD_READ == 1026 && GPT_CMD_WRITE == 1027 &&
          GPT_CMD_PARTITION_REQ == 1028);
    CHECK(GPT_DEV_EMMC == 8 && GPT_DEV_UFS == 10 && GPT_DEV_UNKNOWN == 0x7fffffff);
    CHECK(((31u << 16) | 255u) == (((31u << 16) | 255u) & ~GPT_CTX_ID_INVALID_MASK));
    CHECK((GPT_CTX_ID_NONE & GPT_CTX_ID_INVALID_MASK) != 0);

    if (failures == 0) printf("c header test: all checks passed\n");
    return failures != 0;
}
