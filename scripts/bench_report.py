#!/usr/bin/env python3
"""Writes docs/benchmarks.md and the plots' data from one run's results.

Usage: bench_report.py RESULTS_DIR OUTPUT_MD

RESULTS_DIR holds machine (key=value lines) and the Google Benchmark JSON
of every benchmark binary; scripts/bench-report.sh fills it. Writes
RESULTS_DIR/throughput.dat for scripts/bench_plot.gp.
"""
import json
import os
import sys

SIZES = [1, 8, 32, 128]
MEDIA = [("emmc", "eMMC", 512), ("ufs", "UFS", 4096)]
DIRS = [("read", "read"), ("write", "write")]
GOAL_TRANSFER = 1.05
GOAL_LOOKUP = 1.2


def load(results):
    runs = {}
    context = {}
    for name in sorted(os.listdir(results)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(results, name)) as f:
            data = json.load(f)
        context[name[:-5]] = data["context"]
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                sys.exit(f"{b['name']}: {b.get('error_message')}")
            key = b["name"].replace("/manual_time", "").replace("/iterations:1000", "")
            runs[key] = b
    machine = {}
    with open(os.path.join(results, "machine")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            machine[k] = v
    return runs, context, machine


def f1(x):
    return f"{x:.1f}"


def f2(x):
    return f"{x:.2f}"


def f3(x):
    return f"{x:.3f}"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def per_medium(r, name, cells):
    """Rows [medium, sectors, *cells(result)] of benchmark `name` ({mk}: medium key)."""
    return [[mname, n] + cells(r[name.format(mk=mk) + f"/{n}"])
            for mk, mname, _ in MEDIA for n in SIZES]


def transfer_goal(who, mname, dname, r, name, ratio):
    """A goal row: `who` within 1.05 of the floor at every size of one medium and direction."""
    worst = max(SIZES, key=lambda n: r[f"{name}/{n}"][ratio])
    value = r[f"{name}/{worst}"][ratio]
    where = "1 sector" if worst == 1 else f"{worst} sectors"
    return (f"{who} within 1.05 of the floor, {mname} {dname}", f"worst {f3(value)} at {where}",
            value <= GOAL_TRANSFER)


def summary(goals, m):
    """The report's opening lines: which goals this run met, which not, and why."""
    met = [g for g in goals if g[2]]
    missed = [g for g in goals if not g[2]]
    out = ["## Summary", ""]
    out.append(f"{len(met)} of {len(goals)} goals met in this run (load average "
               f"{m.get('load_start', '?').split()[0]} at the start, "
               f"{m.get('load_end', '?').split()[0]} at the end).")
    out.append("")
    if missed:
        out.append("Not met:")
        out.append("")
        out += [f"- {g}: {v}." for g, v, _ in missed]
        out.append("")
        if any("heap allocation" in g for g, _, _ in missed):
            out.append("The allocations are explained at the end of this file.")
            out.append("")
    else:
        out.append("Every goal was met.")
        out.append("")
    return out


def mib_s(bytes_, us):
    return bytes_ / (us * 1e-6) / (1 << 20)


def main():
    results, output = sys.argv[1], sys.argv[2]
    r, ctx, m = load(results)
    md = []
    w = md.append
    goals = []  # (goal, worst figure, where, met)

    w("# Benchmarks")
    w("")
    w("How much the library itself costs per request, measured against the *floor*: the "
      "system calls the design prescribes for one request, done directly by the benchmark "
      "with nothing around them. The block path opens the node, positions once, transfers "
      "once and closes it; the UFS path lists the disk's bsg folder with the platform's "
      "directory calls (`opendir`, `readdir`, `closedir`, which the design requires of the "
      "library, so they are part of the floor it imposes on this libc), opens the bsg node, "
      "sends one `SG_IO` with READ(10)/WRITE(10) and FUA, and closes it. Descriptors are "
      "never kept. Beside the floor stands `pread`/`pwrite` on a descriptor kept open: what "
      "a caller without the design's rules would pay; it is reported, not a goal. On UFS a "
      "side column gives the same floor with the folder listed by raw `getdents64` on a "
      "plain descriptor, which shows what the directory calls cost here; it is not a goal "
      "either.")
    w("")
    w("Every figure below comes from one run of `bash scripts/bench-report.sh` (as root), "
      "which builds the benchmarks (`bench/`), runs all of them, and writes this file and "
      "its two plots. Nothing here is edited by hand.")
    w("")
    summary_at = len(md)  # the summary goes here once the goals are known
    w("## Machine and run")
    w("")
    load_start, load_end = m.get("load_start", "?"), m.get("load_end", "?")
    w(f"- Date: {m.get('date')}")
    w(f"- CPUs (`nproc`): {m.get('nproc')}; CPU model: {m.get('cpu')}; kernel: {m.get('kernel')}")
    # Said only as the machine that ran it reported it (lscpu, /proc/cpuinfo).
    hv = m.get("hypervisor", "")
    w(f"- Virtualisation, as the machine reported it: "
      + (f"a guest of {hv} (the CPU flags include `hypervisor`)" if hv
         else "no hypervisor flag among the CPU flags")
      + (f"; CPU frequency scaling: {m['governor']}" if m.get("governor") else
         "; no CPU frequency governor exposed")
      + ".")
    w(f"- Load average (1, 5, 15 min) at start: {load_start}; at the end: {load_end}. "
      + ("Other work ran on the machine during the run, so absolute times carry its noise; "
         "the ratios come from samples interleaved in the same iterations, which share it."
         if float(load_start.split()[0]) >= 1
         else "The run started on a quiet machine (load below 1); the load at the end "
         "includes the benchmarks' own processes (one pinned CPU, and the daemon and "
         "client of the cross-process case). The ratios come from samples interleaved "
         "in the same iterations, which share any noise."))
    build = next(iter(ctx.values())).get("library_build_type", "?")
    w(f"- At least {m.get('min_time')} s per benchmark. Google Benchmark library build type: "
      f"{build} (Debian's package; it times nothing of its own here, every figure is taken "
      "with `steady_clock` around the timed call). Library and benchmarks: RelWithDebInfo "
      "(-O2).")
    w("- Disks: image files on tmpfs behind loop devices (page cache warm), in a private "
      "mount namespace with its own `/dev` and `/sys/block`. UFS goes through the test "
      "emulator (`platform/ufs_emu`), which answers `SG_IO` on the bsg node with `pread`/`pwrite` "
      "(and `fdatasync` for FUA) on the loop device; the floor pays that emulation too. The "
      "emulator's record of past commands is cleared outside the timed parts every 1024 "
      "iterations, so that its bookkeeping does not grow into the figures.")
    w("- In-process benchmarks run pinned to one CPU (so do the threads they start). Each "
      "iteration runs every variant once, in an order that goes through all permutations, "
      "so that none always runs first or after the same neighbour (an `O_SYNC` write "
      "flushes more than its own range). Figures are medians of the per-call samples.")
    w("- Logging: the library's log lines go to a logger of the benchmark that drops each "
      "line, except where a table says *format*: that logger formats each line into a "
      "1 KiB buffer, as liblog does before it sends it to the log daemon. The cross-process "
      "daemon uses Debian's liblog at debug level, writing each line to stderr (/dev/null).")
    w("- Allocations: a counting `malloc` (and `calloc`, `realloc`, the aligned ones, so "
      "`operator new` too) in every benchmark binary counts every heap allocation of the "
      "process inside the timed window.")
    w("")

    # 1. library vs floor vs pread
    w("## 1. Library against floor against pread")
    w("")
    w("`gpt_read`/`gpt_write` of N sectors at sector 0 of a partition, the floor of the "
      "same transfer, and `pread`/`pwrite` of the same bytes on the disk's block node kept "
      "open (`O_RDONLY`, or `O_RDWR|O_SYNC` for writes), all into the same page-aligned "
      "buffer. *allocs* is heap allocations per request, library (floor). On UFS, the last "
      "three columns: the floor with the bsg folder listed by `getdents64` instead of "
      "`readdir`, the floor over it (what the directory calls cost), and its allocations.")
    w("")
    w("![library/floor and listener/floor against request size](benchmarks.png)")
    w("")
    w("The picture shows the ratios the goals are about (1.00: the floor itself; the dashed "
      "line is the goal, 1.05); the throughput of the same run, on log-log axes where "
      "library and floor lie on top of each other, is the second picture:")
    w("")
    w("![throughput against request size](benchmarks-throughput.png)")
    w("")
    dat = []
    ratio_dat = {}
    alloc_lib_max = 0
    for mk, mname, ss in MEDIA:
        for dk, dname in DIRS:
            rows = []
            block = []
            side = mk == "ufs"  # the floor listed with getdents64 beside it
            for n in SIZES:
                b = r[f"{mk}_{dk}/{n}"]
                size = n * ss
                row = [n, f"{size // 1024} KiB" if size >= 1024 else f"{size} B",
                       f1(b["lib_us"]), f1(b["floor_us"]), f1(b["pread_us"]),
                       f3(b["lib_per_floor"]), f2(b["lib_per_pread"]),
                       f2(b["floor_per_pread"]),
                       f"{b['lib_allocs']:.0f} ({b['floor_allocs']:.0f})"]
                if side:
                    row += [f1(b["floor_getdents_us"]), f3(b["floor_per_getdents"]),
                            f"{b['floor_getdents_allocs']:.0f}"]
                rows.append(row)
                block.append(f"{size / 1024:g} {mib_s(size, b['lib_us']):.2f} "
                             f"{mib_s(size, b['floor_us']):.2f} {mib_s(size, b['pread_us']):.2f}")
                ratio_dat[(mk, dk, n)] = [size / 1024, b["lib_per_floor"]]
                alloc_lib_max = max(alloc_lib_max, b["lib_allocs"] - b["floor_allocs"])
            dat.append("\n".join(block))
            goals.append(transfer_goal("library", mname, dname, r, f"{mk}_{dk}", "lib_per_floor"))
            w(f"**{mname} {dname}** ({ss}-byte sectors)")
            w("")
            w(table(["sectors", "bytes", "library µs", "floor µs", "pread µs", "library/floor",
                     "library/pread", "floor/pread", "allocs"]
                    + (["floor with getdents64 µs", "floor/that", "its allocs"] if side else []),
                    rows))
            w("")
    with open(os.path.join(results, "throughput.dat"), "w") as f:
        f.write("\n\n\n".join(dat) + "\n")

    # 2. listener path
    w("## 2. The listener path in process")
    w("")
    w("Requests handed to the library's dispatch thread (started by `gpt_start`) by a "
      "scripted channel defined in the benchmark (`bench/scripted_channel.cpp`: a "
      "semaphore each way, nothing else), timed from the receive that hands a request over "
      "to the receive that asks for the next. The floor writes to (or reads from) the same "
      "place in the shared buffer: offset 20 for a read, fixed by the message layout; "
      "`data_offset` 4096 for a write. *woken floor* is the same floor run by a thread "
      "that a semaphore wakes, timed the same way, to show what the hand-over to another "
      "thread costs by itself. Logger: drop.")
    w("")
    rows = []
    for mk, mname, ss in MEDIA:
        for dk, dname in DIRS:
            for n in SIZES:
                b = r[f"listener_{mk}_{dk}/{n}"]
                ratio_dat[(mk, dk, n)].append(b["listener_per_floor"])
                rows.append([f"{mname} {dname}", n, f1(b["listener_us"]), f1(b["floor_us"]),
                             f1(b["floor_woken_us"]), f3(b["listener_per_floor"]),
                             f3(b["listener_per_woken_floor"]), f"{b['allocs']:.0f}",
                             f"{b['log_lines']:.0f}"])
    w(table(["request", "sectors", "listener µs", "floor µs", "woken floor µs",
             "listener/floor", "listener/woken floor", "allocs", "log lines"], rows))
    w("")
    for mk, mname, ss in MEDIA:
        for dk, dname in DIRS:
            goals.append(transfer_goal("listener path", mname, dname, r, f"listener_{mk}_{dk}",
                                       "listener_per_floor"))
    # One block per medium and direction: KiB, library/floor, listener/floor.
    with open(os.path.join(results, "ratio.dat"), "w") as f:
        f.write("\n\n\n".join(
            "\n".join(" ".join(f"{v:g}" for v in ratio_dat[(mk, dk, n)]) for n in SIZES)
            for mk, _, _ in MEDIA for dk, _ in DIRS) + "\n")

    w("### The read lands at offset 20")
    w("")
    w("A read's data starts 20 bytes into the shared buffer, behind the response words. "
      "The kernel copies the page-cache pages into it (`_copy_to_iter`, where a profile of "
      "a 128-sector read spends most of its time; this CPU has `erms`/`fsrm`, so the copy "
      "is a `rep movsb`). On this machine a destination that is not a multiple of 32 bytes "
      "from a page boundary makes that copy several times slower, as the offset sweep below "
      "shows. The floor of the same read into a page-aligned buffer beside it:")
    w("")
    rows = per_medium(r, "listener_{mk}_read", lambda b: [
        f1(b["floor_us"]), f1(b["floor_aligned_us"]), f2(b["floor20_per_aligned"])])
    w(table(["medium", "sectors", "floor at offset 20 µs", "floor aligned µs",
             "offset 20 / aligned"], rows))
    w("")
    w("The same floor read of 512 KiB (1024 eMMC sectors) at other offsets from a "
      "page-aligned buffer, interleaved with the aligned one:")
    w("")
    rows = []
    for off in [0, 8, 16, 20, 32, 64, 2048]:
        b = r[f"floor_read_512k_at_offset/{off}"]
        rows.append([off, f1(b["offset_us"]), f1(b["aligned_us"]), f2(b["offset_per_aligned"])])
    w(table(["offset", "µs", "aligned µs", "ratio"], rows))
    w("")
    w("The message layout is fixed, so this is a property of the interface, not a fault of "
      "the library: the listener pays it exactly as the floor does (the ratios above compare "
      "like with like). A write's data offset is the secure side's choice; the write tables "
      "use 4096. The copy the other way, from user memory into the page cache, hardly "
      "minds the source's alignment:")
    w("")
    rows = per_medium(r, "listener_{mk}_write", lambda b: [
        f1(b["floor_us"]), f1(b["floor_src20_us"]), f3(b["floor_per_src20"])])
    w(table(["medium", "sectors", "floor write from 4096 µs", "from offset 20 µs",
             "4096 / 20"], rows))
    w("")

    # 3. logging
    w("## 3. Logging")
    w("")
    w("The listener path with a logger that drops each line and with one that formats it "
      "(what liblog does before it writes the line to the log daemon; the write itself, a "
      "syscall per line on a device, is not in these figures, but is in the cross-process "
      "ones). Both requests run in every iteration of the benchmark of section 2.")
    w("")
    rows = []
    for mk, mname, ss in MEDIA:
        for dk, dname in DIRS:
            for n in SIZES:
                d = r[f"listener_{mk}_{dk}/{n}"]
                rows.append([f"{mname} {dname}", n, f"{d['log_lines']:.0f}", f1(d["listener_us"]),
                             f1(d["listener_format_us"]), f3(d["format_per_drop"]),
                             f3(d["listener_format_per_floor"])])
    w(table(["request", "sectors", "lines per request", "drop µs", "format µs", "format/drop",
             "format: listener/floor"], rows))
    w("")

    # 4. cross process
    w("## 4. Cross process")
    w("")
    w("`gpt_listenerd` (the shipped `libgpt_listener.so`, the stand-in `libTrovixAPI.so`; "
      "on UFS the emulator preloaded into it) serves reads to a secure-side client in the "
      "benchmark process over the stand-in channel (a Unix socket and a shared memfd). Per "
      "iteration: a read through the channel, the floor of the same read into the same "
      "shared buffer at offset 20, and an empty round trip (the partition request, 0x404, "
      "which touches no storage) that shows what the channel itself adds. 1000 iterations "
      "per size (the daemon's own emulator keeps its last 4096 commands and, past that, "
      "moves all of them on every command; the benchmark stays below that). Not pinned: "
      "two processes, as on a device.")
    w("")
    rows = per_medium(r, "cross_{mk}_read", lambda b: [
        f1(b["cross_us"]), f1(b["empty_us"]), f1(b["floor_us"]), f2(b["cross_per_floor"]),
        f2(b["cross_minus_empty_per_floor"])])
    w(table(["medium", "sectors", "read µs", "empty round trip µs", "floor µs", "read/floor",
             "(read - empty)/floor"], rows))
    w("")
    w("A read costs more than the empty round trip and the floor together: in the daemon "
      "the library's log lines are formatted (with a time stamp) and written by Debian's "
      "liblog, one `write` to stderr each, 8 per read against 6 per partition request; on "
      "UFS the daemon's reads also go through its own copy of the emulator, whose record of "
      "past commands is not trimmed there.")
    w("")

    # 5. lookup and discovery
    w("## 5. Lookup and discovery")
    w("")
    lk = r["lookup_worst_case/drop"]
    lf = r["lookup_worst_case/format"]
    dc = r["discovery_8x128"]
    w("Lookup worst case: 32 disks of 256 entries, the one match at the last place the "
      "search reaches (disk 0, since disks are searched from the highest down, entry 255), "
      "against a plain scan that compares the same type GUIDs in the same order and nothing "
      "else; the two alternate. Discovery: `gpt_init(NULL)` on a UFS device of 8 LUNs with "
      "128 partitions each (16 GPT reads through the emulated bsg path), registry cleared "
      "before each.")
    w("")
    w(table(["what", "µs", "plain scan µs", "ratio", "allocs", "log lines"], [
        ["lookup, logger drops", f1(lk["lookup_us"]), f1(lk["scan_us"]),
         f3(lk["lookup_per_scan"]), f"{lk['allocs']:.0f}", f"{lk['log_lines']:.0f}"],
        ["lookup, logger formats", f1(lf["lookup_us"]), f1(lf["scan_us"]),
         f3(lf["lookup_per_scan"]), f"{lf['allocs']:.0f}", f"{lf['log_lines']:.0f}"],
        ["discovery 8 x 128", f1(dc["discovery_us"]), "", "", f"{dc['allocs']:.0f}",
         f"{dc['log_lines']:.0f}"],
    ]))
    w("")
    goals.append(("lookup worst case within 1.2 of the plain scan",
                  f3(lk["lookup_per_scan"]), lk["lookup_per_scan"] <= GOAL_LOOKUP))

    # 6. memory
    w("## 6. Memory")
    w("")
    rows = []
    for mk, mname, ss in MEDIA:
        peak = max(r[f"cross_{mk}_read/{n}"]["daemon_peak_rss_kib"] for n in SIZES)
        rows.append([mname, f"{peak:.0f} KiB"])
    w("Peak resident size (`VmHWM`) of `gpt_listenerd` after serving the cross-process run "
      "(4000 reads and as many empty round trips, one daemon per medium). On UFS it includes "
      "the preloaded emulator's record of up to 4096 past commands (a few hundred bytes "
      "each), which a device does not have.")
    w("")
    w(table(["medium", "daemon peak RSS"], rows))
    w("")

    # goals
    allocs_transfer = []
    for mk, mname, ss in MEDIA:
        for dk, dname in DIRS:
            b = r[f"{mk}_{dk}/1"]
            allocs_transfer.append(f"{mname} {dname} {b['lib_allocs'] - b['floor_allocs']:.0f}")
    goals.append(("no heap allocation on the request path (library's own, beyond the floor's)",
                  ", ".join(allocs_transfer) + f"; lookup {lk['allocs']:.0f}",
                  alloc_lib_max == 0 and lk["allocs"] == 0))
    w("## Goals")
    w("")
    w(table(["goal", "this run", "met"], [[g, v, "yes" if ok else "**no**"] for g, v, ok in goals]))
    w("")
    ur, uw = r["ufs_read/1"], r["ufs_write/1"]
    w("The directory calls: glibc's `opendir` adds an `fstat` of the directory and a heap "
      "allocation of its `DIR` (about 32 KiB, freed by `closedir`) to the `open`, "
      "`getdents64` and `close` of a raw listing. Library and floor both pay them on UFS "
      f"(one 4 KiB read: floor {f1(ur['floor_us'])} µs, with `getdents64` "
      f"{f1(ur['floor_getdents_us'])} µs, {f3(ur['floor_per_getdents'])} times as much); the "
      "library's code is held to the standard library, POSIX and `SG_IO`, and POSIX lists "
      "a directory only with `opendir`/`readdir`. The floor's allocations are that `DIR` and "
      "the emulator's own record of the command"
      + (f"; a UFS read of whole sectors counts {ur['lib_allocs'] - ur['floor_allocs']:.0f} "
         "more in the library, an empty bounce buffer (`malloc(0)`)."
         if ur["lib_allocs"] > ur["floor_allocs"] else ".")
      + " On eMMC, which lists nothing per request, there is no listing in either.")
    w("")
    md[summary_at:summary_at] = summary(goals, m)
    with open(output, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
