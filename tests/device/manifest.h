// The device tier's manifest: what the host made for one guest, one line a
// fact, "KEY FIELDS...", blank-separated. This table is the format's one
// home. scripts/device-vm.sh writes every line through dv_manifest, from the
// function named; the guest's /init (tests/device/guest_init.sh) reads its
// keys through guest_manifest (tests/device/guest_common.sh); the device
// test reads every key here and refuses a line it does not know.
//
// key          fields                        written by           read by
// machine      NAME (virtio, ufs, ufs16k)    dv_machine_images    the test
// host         virtio-scsi | ufs             dv_machine_images    the test, guest_init.sh
// disk         LUN LAYOUT_NAME BLOCKS        dv_machine_images    the test, guest_init.sh
// part         LUN INDEX TYPE FIRST LAST NAME   dv_parts_of       the test
// sdpart       INDEX TYPE FIRST LAST NAME    dv_parts_of          the test
// readonly     LUN                           dv_machine_hardware  the test
// bad          LUN LBA                       dv_machine_hardware  the test
// examples     FOLDER                        dv_machine_hardware  the test, guest_init.sh
// max_sectors  SECTORS                       dv_machine_hardware  the test
// queue_limit  OVER_BLOCKS SGIO_BLOCKS       dv_machine_hardware  the test
// sd_type      SD | MMC                      dv_machine_hardware  the test, guest_init.sh
// page_size    BYTES                         dv_machine_hardware  the test
// filter       GTEST_FILTER                  dv_machine_hardware  the test, guest_init.sh
// suite        TEST_EXECUTABLE               dv_machine_hardware  the test, guest_init.sh
// selinux      DOMAIN                        dv_machine_selinux   the test, guest_selinux.sh
//
// disk, part, sdpart and suite may repeat; every other key comes at most
// once. machine, host, queue_limit, sd_type, page_size and filter come
// always; readonly and bad on a machine with faults, max_sectors on
// virtio-scsi, examples where the daemon also runs as its own user,
// selinux where the guest enforces the platform's policy with the kit (the
// daemon's domain in the kit; tests/device/selinux/guest_selinux.sh). LUNs
// and their sectors count in the LUN's 4096-byte blocks, the SD card's in
// 512-byte sectors; INDEX is 1-based, as sgdisk numbers partitions.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace gptl::test::device {

struct Disk {
    int lun;
    std::string layout_name;  // the LUN's name in the layout, not the kernel's
    uint64_t sectors;
};
struct Part {
    int lun;
    uint32_t index;  // 1-based, as sgdisk numbers them
    std::string type, name;
    uint64_t first, last;
};
struct Manifest {
    std::string machine;
    std::string host;  // the LUNs' controller: "virtio-scsi" or "ufs"
    std::vector<Disk> disks;
    std::vector<Part> parts;
    std::vector<Part> sd_parts;  // the SD card's, in 512-byte sectors (lun -1)
    int readonly_lun = -1, bad_lun = -1;
    uint64_t bad_lba = 0;
    uint32_t max_sectors = 0;
    // A request of over_blocks fails SG_IO on this machine; sgio_blocks pass.
    uint32_t over_blocks = 0, sgio_blocks = 0;
    std::string sd_type;
    long page_size = 0;
    std::string examples;             // the repository's examples folder, as the guest sees it
    std::string filter;               // the device test's gtest filter on this machine
    std::vector<std::string> suites;  // suites the guest runs as well
    std::string selinux;              // the daemon's domain where the guest enforces
};

// A variable the guest of scripts/device-vm.sh sets; ends the test without it.
inline std::string env_or_die(const char *name) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') {
        fprintf(stderr, "%s is not set: this test runs in the guest of scripts/device-vm.sh\n",
                name);
        exit(2);
    }
    return v;
}

// The manifest in `in`, each line checked against the table above: its key
// known, its fields all there and nothing after them, a key that comes once
// not repeated, every key that comes always present. On the first fault
// returns false with `error` saying which line and why.
inline bool parse_manifest(std::istream &in, Manifest &out, std::string &error) {
    using Read = std::function<void(std::istringstream &, Manifest &)>;
    struct Key {
        bool repeats, always;
        Read read;
    };
    const std::map<std::string, Key> keys = {
        {"machine", {false, true, [](auto &is, Manifest &m) { is >> m.machine; }}},
        {"host", {false, true, [](auto &is, Manifest &m) { is >> m.host; }}},
        {"disk",
         {true, false,
          [](auto &is, Manifest &m) {
              Disk d;
              is >> d.lun >> d.layout_name >> d.sectors;
              m.disks.push_back(d);
          }}},
        {"part",
         {true, false,
          [](auto &is, Manifest &m) {
              Part p;
              is >> p.lun >> p.index >> p.type >> p.first >> p.last >> p.name;
              m.parts.push_back(p);
          }}},
        {"sdpart",
         {true, false,
          [](auto &is, Manifest &m) {
              Part p;
              p.lun = -1;
              is >> p.index >> p.type >> p.first >> p.last >> p.name;
              m.sd_parts.push_back(p);
          }}},
        {"readonly", {false, false, [](auto &is, Manifest &m) { is >> m.readonly_lun; }}},
        {"bad", {false, false, [](auto &is, Manifest &m) { is >> m.bad_lun >> m.bad_lba; }}},
        {"examples", {false, false, [](auto &is, Manifest &m) { is >> m.examples; }}},
        {"max_sectors", {false, false, [](auto &is, Manifest &m) { is >> m.max_sectors; }}},
        {"queue_limit",
         {false, true, [](auto &is, Manifest &m) { is >> m.over_blocks >> m.sgio_blocks; }}},
        {"sd_type", {false, true, [](auto &is, Manifest &m) { is >> m.sd_type; }}},
        {"page_size", {false, true, [](auto &is, Manifest &m) { is >> m.page_size; }}},
        {"filter", {false, true, [](auto &is, Manifest &m) { is >> m.filter; }}},
        {"suite",
         {true, false,
          [](auto &is, Manifest &m) {
              std::string s;
              is >> s;
              m.suites.push_back(s);
          }}},
        {"selinux", {false, false, [](auto &is, Manifest &m) { is >> m.selinux; }}},
    };
    std::set<std::string> seen;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::istringstream is(line);
        std::string kind;
        is >> kind;
        const auto k = keys.find(kind);
        if (k == keys.end()) {
            error = "line " + std::to_string(n) + ": unknown key '" + kind + "'";
            return false;
        }
        if (!seen.insert(kind).second && !k->second.repeats) {
            error = "line " + std::to_string(n) + ": a second '" + kind + "' line";
            return false;
        }
        k->second.read(is, out);
        std::string extra;
        if (is.fail() || is >> extra) {
            error = "line " + std::to_string(n) + ": '" + line + "' does not have the fields of '" +
                    kind + "'";
            return false;
        }
    }
    for (const auto &[name, key] : keys)
        if (key.always && seen.count(name) == 0) {
            error = "no '" + name + "' line";
            return false;
        }
    return true;
}

// The manifest of the file $GPTL_DEVICE_MANIFEST names, read once; a guest
// without one, or with a manifest the table refuses, ends here.
inline const Manifest &manifest() {
    static const Manifest m = [] {
        const std::string path = env_or_die("GPTL_DEVICE_MANIFEST");
        Manifest out;
        std::string error = "cannot open it";
        std::ifstream in(path);
        if (!in || !parse_manifest(in, out, error)) {
            fprintf(stderr, "manifest %s: %s\n", path.c_str(), error.c_str());
            exit(2);
        }
        return out;
    }();
    return m;
}

}  // namespace gptl::test::device
