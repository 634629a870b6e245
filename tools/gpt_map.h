// The partition map: the library's registry (gpt, disk_array) as the trusted
// side sees it, and the checks a careful GPT reader makes, which the library
// itself leaves out.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>

namespace gptl_tools {

// Disks whose GPT the caller found could not be read, each with why.
using UnreadDisks = std::map<uint32_t, std::string>;

// Prints the registry to out, one line per disk and per partition entry,
// each problem as a line starting with "warning: " that says what it means
// for the trusted application, and each type that several partitions share
// as a "note: " naming the one a lookup returns. Reads the registry only;
// opens a disk's block node read-only when its entry array is larger than
// the registry holds (to check the array's CRC). Call after discovery, on
// the thread that ran it or with no dispatch thread running discovery.
// A disk in unread gets one line saying why its GPT was not read instead of
// a warning about the missing GPT: the caller reports that itself. Returns
// the number of warnings (notes not counted).
int print_gpt_map(FILE *out, const UnreadDisks &unread = {});

// The UTF-16LE name of a 128-byte partition entry as UTF-8; unprintable
// characters become '?', an empty name "-".
std::string entry_name(const uint8_t *entry);

}  // namespace gptl_tools
