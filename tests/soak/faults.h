// Faults of the soak that the library meets below its own code: opens of a
// block node (/dev/block/...) or a bsg node (/dev/0:...) that fail, short
// reads of a block device, and sends of the answer that fail. The test
// executable interposes open, read and Trovix_send_resp; an armed
// fault fires on the next matching call, once. SCSI faults come from the UFS
// emulator (ufs_emu::inject).
#pragma once

#include <stdint.h>

namespace gptl::test::soak_faults {

enum Kind { kBlockOpen, kBsgOpen, kShortRead, kSend, kKinds };

// Arms a fault; for the opens, err is the errno the open fails with.
void arm(Kind kind, int err = 0);
// Disarms every fault and says which fired since the last call (bit 1 << Kind).
uint32_t disarm();

}  // namespace gptl::test::soak_faults
