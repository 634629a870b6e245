// The shipped library exports exactly the public functions and data, and
// nothing of its internals or of the C++ runtime.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Symbol {
    unsigned type;
    uint64_t size;
};

// Defined global and weak symbols of the dynamic symbol table.
std::map<std::string, Symbol> exported_symbols(const char *path) {
    std::map<std::string, Symbol> out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // EXPECT_GE records the failure but does not return, hence the explicit exit; the empty map
    // then makes the test report every export as missing too.
    if (fd < 0) return out;
    struct stat st;
    fstat(fd, &st);
    void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    EXPECT_NE(map, MAP_FAILED);
    if (map == MAP_FAILED) return out;
    const auto *base = static_cast<const uint8_t *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    EXPECT_EQ(memcmp(eh->e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(eh->e_ident[EI_CLASS], ELFCLASS64);
    // The file is mapped as it lies on disk, not loaded, so sections are found by sh_offset and
    // not by their run-time address.
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
        // For a symbol table, sh_link is the index of the section that holds its names.
        const char *strtab = reinterpret_cast<const char *>(base + sh[sh[i].sh_link].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym &s = syms[k];
            const unsigned bind = ELF64_ST_BIND(s.st_info);
            // Undefined entries are the library's own imports, and local ones cannot be linked
            // against from outside, so neither is an export.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            out[strtab + s.st_name] = {ELF64_ST_TYPE(s.st_info), s.st_size};
        }
    }
    munmap(map, st.st_size);
    return out;
}

TEST(Abi, SharedLibraryExportsExactlyThePublicInterface) {
    const std::map<std::string, Symbol> expected = {
        {"gpt", {STT_OBJECT, 16}},       {"disk_array", {STT_OBJECT, 1069056}},
        {"null_guid", {STT_OBJECT, 16}}, {"gpt_init_service", {STT_FUNC, 0}},
        {"gpt_start", {STT_FUNC, 0}},    {"gpt_close", {STT_FUNC, 0}},
        {"gpt_init", {STT_FUNC, 0}},     {"gpt_read", {STT_FUNC, 0}},
        {"gpt_write", {STT_FUNC, 0}},    {"parti_access_sanity_check", {STT_FUNC, 0}},
        {"ufs_bsg_read", {STT_FUNC, 0}}, {"ufs_bsg_write", {STT_FUNC, 0}},
    };
    const auto actual = exported_symbols(GPTL_SHARED_LIB);
    for (const auto &[name, sym] : actual) {
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << "unexpected export: " << name;
        EXPECT_EQ(sym.type, it->second.type) << name;
        if (sym.type == STT_OBJECT) {
            EXPECT_EQ(sym.size, it->second.size) << name;
        }
    }
    for (const auto &[name, sym] : expected) {
        EXPECT_TRUE(actual.count(name)) << "missing export: " << name;
    }
}

}  // namespace
