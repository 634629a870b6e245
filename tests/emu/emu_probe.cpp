// emu_probe <bsg node> <lba> <block size>: READ(10) of one block through
// SG_IO; prints "ok <hex of the first 16 bytes>" (and " resid <n>" when
// din_resid is not 0) or "err <ret> <errno> <info> <device_status>".
#include <errno.h>
#include <fcntl.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    int fd = open(argv[1], O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("open %d\n", errno);
        return 1;
    }
    uint32_t lba = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
    uint32_t bs = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    std::vector<uint8_t> buf(bs);
    uint8_t cdb[10] = {0x28,
                       0x08,
                       static_cast<uint8_t>(lba >> 24),
                       static_cast<uint8_t>(lba >> 16),
                       static_cast<uint8_t>(lba >> 8),
                       static_cast<uint8_t>(lba),
                       0,
                       0,
                       1,
                       0};
    uint8_t sense[96] = {};
    sg_io_v4 h{};
    h.guard = 'Q';
    h.request_len = sizeof cdb;
    h.request = reinterpret_cast<uintptr_t>(cdb);
    h.max_response_len = sizeof sense;
    h.response = reinterpret_cast<uintptr_t>(sense);
    h.din_xfer_len = bs;
    h.din_xferp = reinterpret_cast<uintptr_t>(buf.data());
    int r = ioctl(fd, SG_IO, &h);
    if (r != 0 || h.info != 0) {
        printf("err %d %d %u %u\n", r, r ? errno : 0, h.info, h.device_status);
        close(fd);
        return 1;
    }
    printf("ok ");
    for (int i = 0; i < 16; ++i) printf("%02x", buf[i]);
    if (h.din_resid != 0) printf(" resid %d", h.din_resid);
    printf("\n");
    close(fd);
    return 0;
}
