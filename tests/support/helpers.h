// Small helpers every test folder uses: printf into a string, data
// patterns, directory order, a bounded gpt_close, an owner of popen's pipe
// and the registry reset.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "util/util.h"

namespace gptl::test {

// printf into a std::string, of any length.
__attribute__((format(printf, 1, 2))) std::string strf(const char *fmt, ...);
std::string vstrf(const char *fmt, va_list ap);

// n bytes that change from byte to byte and from one 512-byte block to the
// next; different seeds give different data, so a test sees where bytes
// landed and which write they came from.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);
// `count` sectors of `sector_size` bytes whose content follows from their
// absolute LBA: data read from a wrong sector shows.
std::vector<uint8_t> pattern_sectors(uint64_t lba, uint64_t count, uint32_t sector_size);

// Entry names of a directory in the order readdir yields them (the order the
// library's scans meet them), "." and ".." left out; empty if the directory
// cannot be opened.
std::vector<std::string> dir_entries(const std::string &path);

// gpt_close on another thread, so that a join that never returns aborts the
// test program after 20 s instead of hanging it. Needs the library linked in.
int32_t close_bounded();

// The read end of a popen'ed command, pclose'd on every path.
using UniquePipe = gptl::UniqueHandle<FILE, ::pclose>;

// ---- Registry ----

// Zeroes `gpt` and `disk_array` of the statically linked library (the state
// at load). A no-op when the program does not contain the registry.
void reset_registry();
// The same for a dlopen'ed libgpt_listener.so; false if the handle lacks
// the symbols.
bool reset_registry(void *dl_handle);

}  // namespace gptl::test
