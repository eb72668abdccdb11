// The process's threads as the kernel lists them, for tests that check a
// deinit leaves none of the library's behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace EntryTesting {

inline std::set<std::string> threadIds() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// The names of the process's threads (at most 15 characters, as the kernel keeps them).
inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    for (const std::string& id : threadIds()) {
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// Threads listed now that were not among `before`.
inline size_t threadsStartedSince(const std::set<std::string>& before) {
    size_t n = 0;
    for (const std::string& id : threadIds())
        n += before.count(id) == 0;
    return n;
}

// A joined thread stays listed until the kernel has reaped it, so a count read
// right after a deinit may still hold it: this waits for the threads started
// since `before` to go, and gives up after about 10 s, so that a thread left
// running fails the test instead of hanging it.
inline size_t threadsLeftSince(const std::set<std::string>& before) {
    size_t left = threadsStartedSince(before);
    for (int i = 0; i < 10000 && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = threadsStartedSince(before);
    }
    return left;
}

} // namespace EntryTesting
