// Holds a storage transfer in the middle, so that a case can act while the
// dispatch thread is inside it. The UFS emulator flushes the backing device
// with fdatasync after the data of a WRITE(10) with FUA has moved; the test
// executable interposes fdatasync and, while armed, waits there.
#pragma once

namespace gptl::test::transfer_gate {

// The next fdatasync waits until release() (or for at most 10 s).
void arm();
// True once an armed fdatasync has been entered.
bool wait_entered(int ms = 10000);
void release();

}  // namespace gptl::test::transfer_gate
