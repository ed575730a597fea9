#pragma once

// Makes the kernel refuse further reads of a file this process has open:
// the descriptor that has `path` open is replaced by one of a directory, so
// its next read fails with EISDIR. For read hooks of full-copy tests; gtest
// assertions only (call from a void function).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

inline void breakReadsOf(const char* path) {
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    int target = -1;
    while (struct dirent* e = readdir(fds)) {
        char link[4096];
        std::string at = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path) target = atoi(e->d_name);
    }
    closedir(fds);
    ASSERT_GE(target, 0) << path << " is not open";
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(dup3(dir, target, O_CLOEXEC), target);
    close(dir);
}
