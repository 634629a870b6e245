// What a device simulator holds, noted in its temporary folder before it is
// made, and the removal of it: by the simulator itself on its way out, by its
// watcher when the simulator died, and by gptl_sim --cleanup.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace gptl_sim {

inline constexpr char kProg[] = "gptl_sim";

// Prints "gptl_sim: " and the message on stderr; a closed stderr is no
// reason to stop.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A process by its id and start time, so that a reused id is not taken for it.
struct Proc {
    pid_t pid = 0;
    unsigned long long start = 0;
};

// The start time of a live, non-zombie process; false when it is gone.
bool process_start(pid_t pid, unsigned long long *start);
bool same_process(const Proc &p);

// In a child that left the simulator's process group: a stop signal sent to
// the group before it left, still pending, is dropped, then the mask cleared.
void forget_signals();

// The output of a program run to its end (stdout and stderr apart) and how
// it ended, as a wait status; -1 when it could not be started.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
    bool ok() const;
};
Ran run_program(const std::vector<std::string> &argv);

// One loop device name a word, as losetup lists them.
std::vector<std::string> loop_devices_on(const std::string &image);

struct Image {
    std::vector<std::string> before;  // loop devices someone else had on it
    std::string path;
};

// The state file, one line a thing: "sim START", "watcher PID START",
// "daemon PID START", "cmd PID START", "image BEFORE PATH" (BEFORE: a comma
// list or -), "sockdir DIR", "tools DIR" (the copies a --user daemon runs
// from, under /run).
struct State {
    unsigned long long sim_start = 0;
    Proc watcher;
    std::vector<Proc> procs;
    std::vector<Image> images;
    std::string sock_dir;
    std::string tools;
};
bool read_state(const std::string &file, State *s);
bool note(const std::string &file, const std::string &line);

// Detaches every loop device on the image but those it had before (a
// signal can come after losetup attached one and before it said which), and
// waits, bounded, until they are gone. False, said, when one stays.
bool detach_image(const Image &img);

// The socket folder, and /run/trovix when a simulator made it and nothing
// else is left in it. False, said, when the folder stays.
bool remove_sock_dir(const std::string &dir);
// Marks /run/trovix as made by a simulator; whichever leaves it empty last
// removes it.
void mark_run_made();

bool remove_tree(const std::string &path);

// For a simulator that is gone: its processes stopped, its loop devices
// detached, its folders removed. False when something stays.
bool clean_after(const std::string &tmp, const State &s);

// gptl_sim --cleanup: every dead simulator of this TMPDIR. The exit status.
int cleanup_dead();

}  // namespace gptl_sim
