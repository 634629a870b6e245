#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets next to this script. The
layouts follow fuzz/registry_model.h (read_model) and the two targets."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TYPE0 = bytes([0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
               0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4])


def registry(num_disks, headers, entries, long_name=0):
    """headers: (disk, count); entries: (disk, slot, flags, first, second)."""
    out = struct.pack('<BB', num_disks, len(headers) | (len(entries) << 3))
    for d, n in headers:
        out += struct.pack('<BI', d, n)
    for d, k, f, first, second in entries:
        out += struct.pack('<BBBQQ', d, k, f, first, second)
    return out + bytes([long_name])


# Three disks; type 0 on disk 2 slot 3 and on disk 0 slot 0, type 1 on disk 2
# slot 1, an empty slot 2 of type 0 on disk 2.
REG = registry(3, [(2, 128), (0, 4)],
               [(2, 3, 0, 0x800, 0xfff), (0, 0, 0, 0x22, 0x7),
                (2, 1, 2, 0x2000, 0x1ff), (2, 2, 1, 0x10, 0x10)])


def request(*words, tail=b''):
    r = struct.pack('<%dI' % len(words), *words) + tail
    return r.ljust(28, b'\0')


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


# fuzz_dispatch: flags (bit 0 crafted registry, bits 1-2 sector size),
# request, registry.
UFS, EMMC = 1 | (2 << 1), 1 | (1 << 1)
ctx = (2 << 16) | 3
write('fuzz_dispatch', 'lookup_v1', bytes([UFS]) + request(0x401, 1, 0, tail=TYPE0) + REG)
write('fuzz_dispatch', 'lookup_v2', bytes([EMMC]) + request(0x401, 5, 0, tail=TYPE0) + REG)
write('fuzz_dispatch', 'lookup_v0', bytes([UFS]) + request(0x401, 0, 0, tail=TYPE0) + REG)
write('fuzz_dispatch', 'read', bytes([UFS]) + request(0x402, ctx, 0, 8) + REG)
write('fuzz_dispatch', 'read_largest', bytes([UFS]) + request(0x402, ctx, 0, 128) + REG)
write('fuzz_dispatch', 'write_at_end',
      bytes([EMMC]) + request(0x403, ctx, 0, 2, 0, 0x81000 - 2 * 512) + REG)
write('fuzz_dispatch', 'read_too_long', bytes([UFS]) + request(0x402, ctx, 0, 129) + REG)
write('fuzz_dispatch', 'write', bytes([EMMC]) + request(0x403, ctx, 4, 2, 0, 0x1000) + REG)
write('fuzz_dispatch', 'partition_req', bytes([0x08]) + request(0x404, 7, 0xffffffff))
write('fuzz_dispatch', 'unsupported', bytes([0x20]) + request(0x405, 0x1234))
write('fuzz_dispatch', 'null_buffer', bytes([0x40 | UFS]) + request(0x402, ctx, 0, 1) + REG)

# fuzz_partition: boot type, registry, handle selector and word, run
# selector, start, count, target selector, preset word.
for name, ufs, sel, start, count in [
        ('emmc_inside', 0, 0x00, 0, 8),
        ('ufs_end', 1, 0x01, 0, 1),
        ('ufs_stray_bit', 1, 0x02, 0, 1),
        ('raw_handle', 0, 0x03, 0x7ff, 2)]:
    data = bytes([ufs]) + REG + struct.pack('<BI', sel, 0x20003)
    data += struct.pack('<BII', 1 if name == 'ufs_end' else 0, start, count)
    data += bytes([0]) + struct.pack('<I', 0x55aa55aa)
    write('fuzz_partition', name, data)

# fuzz_discovery: boot link, disk count, then per disk its kind, shape,
# header, entries and image size (fuzz/fuzz_discovery.cpp, read_disk).
TYPE1 = bytes([0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
               0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7])
EMMC_LINK, UFS_LINK, NVME_LINK = 0, 1, 3
LBA_SMALL, LBA_ANY, LBA_32BIT_END, LBA_OFFT_END = 0, 1, 2, 3
CNT_MOD300, CNT_ANY, CNT_128, CNT_0 = 0, 1, 2, 3
SIZE_HDR, SIZE_ARRAY, SIZE_ANY, SIZE_WHOLE = 0, 1, 2, 3


def disk(kind=0, shape=0, lba=(LBA_SMALL, 0), count=(CNT_128, 0), entries=(),
         size=(SIZE_WHOLE, 0, 0), name_len=None, broken=None, array_fill=None):
    """entries: (slot, flags, first, last); size: (mode, delta, raw)."""
    out = bytes([kind])
    if kind & 3 == 2:
        out += bytes([name_len])
    out += bytes([shape])
    if shape & 4:
        out += bytes(broken)
    out += bytes(range(8, 72))
    out += struct.pack('<BQ', *lba) + struct.pack('<BI', *count) + bytes([0])
    if shape & 8:
        out += bytes([array_fill])
    out += bytes([len(entries)])
    for slot, f, first, last in entries:
        out += struct.pack('<BBQQ', slot, f, first, last)
    return out + struct.pack('<BbI', *size)


def world(link, *disks):
    return bytes([link, len(disks)]) + b''.join(disks)


PARTS = [(0, 0, 0x22, 0x821), (1, 1, 0x822, 0x1821), (5, 2, 0x1822, 0x1822)]
NO_BSG, BSG_FAILS, NO_TYPE, TYPE_SD = 0x40, 0x80, 0x08, 0x10
for name, data in [
        ('ufs_two_luns', world(UFS_LINK, disk(entries=PARTS),
                               disk(kind=BSG_FAILS, count=(CNT_MOD300, 4), entries=PARTS[:1]))),
        ('ufs_block_only', world(UFS_LINK, disk(kind=NO_BSG, entries=PARTS))),
        ('emmc_mmc_and_sd', world(EMMC_LINK, disk(entries=PARTS), disk(kind=TYPE_SD),
                                  disk(kind=NO_TYPE))),
        ('emmc_boot_partition', world(EMMC_LINK, disk(kind=3), disk(entries=PARTS))),
        ('header_cut', world(EMMC_LINK, disk(size=(SIZE_HDR, -1, 0)))),
        ('array_cut', world(UFS_LINK, disk(size=(SIZE_ARRAY, -1, 0), entries=PARTS))),
        ('count_300', world(EMMC_LINK, disk(count=(CNT_MOD300, 300 + 299), array_fill=0x77,
                                            shape=8, entries=PARTS))),
        ('lba_32bit_end', world(UFS_LINK, disk(lba=(LBA_32BIT_END, 0)))),
        ('lba_offt_end', world(EMMC_LINK, disk(lba=(LBA_OFFT_END, 2)))),
        ('lba_any_count_0', world(UFS_LINK, disk(lba=(LBA_ANY, 2 ** 64 - 1), count=(CNT_0, 0)))),
        ('bad_signature', world(UFS_LINK, disk(shape=4, broken=(3, 1)), disk(entries=PARTS))),
        ('no_node', world(EMMC_LINK, disk(entries=PARTS), disk(shape=3))),
        ('long_name', world(UFS_LINK, disk(kind=2, name_len=104, entries=PARTS),
                            disk(kind=2, name_len=113))),
        ('unknown_boot', world(NVME_LINK, disk())),
        ('no_link', world(0x80, disk())),
]:
    write('fuzz_discovery', name, data)
