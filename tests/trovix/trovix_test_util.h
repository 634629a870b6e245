// What the stand-in channel's tests share: a socket folder of their own and
// the kernel's view of a thread.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "util/util.h"

namespace gptl::test {

// State of a thread as the kernel shows it: 'S' once it sleeps in its wait.
inline char thread_state(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s;
    std::getline(f, s);
    const size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : '?';
}

// A fresh folder under TMPDIR named after stem, made the channel's socket
// folder (TROVIX_SOCKET_DIR); empty when it could not be made.
inline std::string make_socket_dir(const std::string &stem) {
    const char *tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr || setenv("TROVIX_SOCKET_DIR", dir.c_str(), 1) != 0)
        return {};
    return dir;
}

// Removes what make_socket_dir made, with whatever sockets are left in it.
inline void remove_socket_dir(const std::string &dir) {
    if (dir.empty()) return;
    if (const gptl::UniqueDir d(opendir(dir.c_str())); d.ok()) {
        while (const dirent *e = readdir(d.get()))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    rmdir(dir.c_str());
    unsetenv("TROVIX_SOCKET_DIR");
}

}  // namespace gptl::test
