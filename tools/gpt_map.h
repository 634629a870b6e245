// The partition map: the library's registry (gpt, disk_array) as the trusted
// side sees it, and the checks a careful GPT reader makes, which the library
// itself leaves out.
#pragma once

#include <stdio.h>

namespace gptl_tools {

// Prints the registry to out, one line per disk and per partition entry, and
// each finding as a line starting with "warning: ". Reads the registry only;
// opens a disk's block node read-only when its entry array is larger than
// the registry holds (to check the array's CRC). Call after discovery, on
// the thread that ran it or with no dispatch thread running discovery.
// Returns the number of warnings.
int print_gpt_map(FILE *out);

}  // namespace gptl_tools
