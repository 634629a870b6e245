// The bring-up check: what the listener will meet on this device, found out
// before a request fails. Runs discovery, then reads (never writes) the
// boot-device link, sysfs, the disks' block and bsg nodes and the GPTs, and
// judges each finding.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace gptl_tools {

// Prints the findings to out, one block per subject, each problem as a line
// starting with "  PROBLEM: " and a closing verdict. types: type GUIDs
// (text) to look up as the trusted application would. Returns the number of
// problems. Runs discovery (gpt_init_service) itself; call with no dispatch
// thread running.
int run_bringup_check(FILE *out, const std::vector<std::string> &types);

}  // namespace gptl_tools
