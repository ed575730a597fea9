// A misbehaving credentials helper for the parent's failure paths. The tests
// run it through a one-line script as "fakecreds MODE [STATE] vantrel ...":
// it reads the request like the real helper, then answers as MODE says.
//
//   user          a good user or group reply (the name is "fake<id>")
//   hang          never answers
//   slow          user, after one second
//   hang-once     hangs when the STATE file is missing (and creates it), else user
//   exit          ends before reading the request
//   truncated     a user reply cut after the uid
//   huge-name     a user reply whose name claims 1 GiB
//   negative-name a user reply whose name length is -5
//   long-name     a complete user reply whose name has 4097 bytes
//   fds           a user reply whose name lists the open descriptors
//   many-groups   a user reply that claims 150 group ids
//   bad-control   a full group list with a control byte of 7

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool readAll(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n) {
        ssize_t r = read(0, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

int32_t readInt() {
    int32_t v = 0;
    if (!readAll(&v, sizeof v)) exit(11);
    return v;
}

std::string readText() {
    int32_t n = readInt();
    if (n < 0 || n > 4096) exit(11);
    std::string s(size_t(n), 0);
    if (!readAll(s.data(), size_t(n))) exit(11);
    return s;
}

std::vector<char> out;
void putInt(int32_t v) {
    auto* p = reinterpret_cast<char*>(&v);
    out.insert(out.end(), p, p + 4);
}
void putText(const std::string& s) {
    putInt(int32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
void flush() {
    size_t at = 0;
    while (at < out.size()) {
        ssize_t w = write(1, out.data() + at, out.size() - at);
        if (w <= 0) exit(1);
        at += size_t(w);
    }
    out.clear();
}

[[noreturn]] void hang() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "exit") return 0;
    if (mode == "hang-once") {
        if (argc < 3) return 2;
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
            hang();
        }
        mode = "user";
    }

    int32_t operation = readInt();
    int32_t id = 0;
    std::string name;
    switch (operation) {
        case 1:
            name = readText();
            readText();
            readText();
            break;
        case 3:
        case 5:
        case 8:
            name = readText();
            break;
        case 2:
        case 4:
            id = readInt();
            break;
        default:
            break;
    }
    if (mode == "hang") hang();
    if (mode == "slow") {
        sleep(1);
        mode = "user";
    }
    if (name.empty()) name = "fake" + std::to_string(id);

    if (mode == "bad-control") {
        for (int i = 0;; i++) {
            out.push_back(i == 2 ? 7 : 1);
            putInt(1000 + i);
            putText("g" + std::to_string(i));
            flush();
            if (i == 2) return 0;
        }
    }

    putInt(0);  // status: found
    putInt(id);
    if (mode == "truncated") {
        flush();
        return 0;
    }
    if (operation == 4 || operation == 5) {
        putText(name);
        flush();
        return 0;
    }
    putInt(id);  // primary group
    if (mode == "huge-name") {
        putInt(1 << 30);
        out.insert(out.end(), 64, 'x');
        flush();
        return 0;
    }
    if (mode == "negative-name") {
        putInt(-5);
        flush();
        return 0;
    }
    if (mode == "long-name") name.assign(4097, 'n');
    if (mode == "fds") {
        name.clear();
        DIR* d = opendir("/proc/self/fd");
        if (!d) return 3;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
            name += (name.empty() ? "" : ",") + std::string(e->d_name);
        }
        closedir(d);
    }
    putText(name);
    putText("/home/" + name);
    if (mode == "many-groups") {
        putInt(150);
        for (int i = 0; i < 150; i++) putInt(i);
    } else {
        putInt(1);
        putInt(id);
    }
    flush();
    return 0;
}
