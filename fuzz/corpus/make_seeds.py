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
