// Running a script file, or every ".js" file of a directory tree, through the
// process's local file system. Every failure is a log line and a status code.
//
// The file that runs is the file that was checked: it is opened first and the
// open descriptor is compared with the lookup, so a file swapped in between is
// not read; it is read to its end, however much it grew. A directory is
// listed once per run, so links that lead back into the tree end there. The
// walk keeps its pending entries on the heap: deep trees cost no stack.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/vfs.h"
#include "xpl/parser.h"

namespace {

// A path built for an entry must fit this buffer, its NUL included; a longer
// one is passed over rather than cut (a cut path names another file).
constexpr size_t kPathBuffer = 1024;

struct Entry {
    std::string path;
    std::string displayName;
    bool fromListing;
};

class SourceWalk {
  public:
    SourceWalk(Vfs* fs, const Principal* principal, const ObjRef* scope)
        : _fs(fs), _principal(principal), _scope(scope) {}

    int run(const char* path, const char* displayName) {
        std::vector<Entry> pending;
        pending.push_back(Entry{path, displayName != nullptr ? displayName : "", false});
        int first = 0;
        bool top = true;
        while (!pending.empty()) {
            Entry entry = std::move(pending.back());
            pending.pop_back();
            int status = visit(entry, &pending);
            // The results of a directory's entries are not looked at: each
            // logged its own failure.
            if (top) first = status;
            top = false;
        }
        return first;
    }

  private:
    int visit(const Entry& entry, std::vector<Entry>* pending) {
        if (entry.fromListing && entry.path.size() >= kPathBuffer) {
            log(ENAMETOOLONG, "Unable to source file, path too long: %s", entry.path.c_str());
            return 81;
        }
        struct stat st;
        if (_fs->stat(entry.path.c_str(), &st, false) != 0) {
            log(_fs->getLastError(), "Unable to source files from: %s", entry.path.c_str());
            return _fs->getVantrelError();
        }
        if (S_ISREG(st.st_mode)) {
            const std::string& p = entry.path;
            if (p.size() < 4 || p.compare(p.size() - 3, 3, ".js") != 0) return 0;
            return runFile(entry, st);
        }
        if (S_ISDIR(st.st_mode)) return list(entry, st, pending);
        return 0;
    }

    // The name a log line gives a file: the display name, or the path's last
    // part.
    static const char* shownName(const Entry& entry) {
        if (!entry.displayName.empty()) return entry.displayName.c_str();
        const char* slash = strrchr(entry.path.c_str(), '/');
        return slash != nullptr ? slash + 1 : entry.path.c_str();
    }

    int runFile(const Entry& entry, const struct stat& checked) {
        VfsFile* opened = nullptr;
        // Non-blocking, so that a FIFO swapped in cannot hold the open.
        if (_fs->open(entry.path.c_str(), &opened, O_RDONLY | O_NONBLOCK, 0, false) != 0 ||
            opened == nullptr) {
            log(_fs->getLastError(), "Unable to source file: %s", shownName(entry));
            return _fs->getVantrelError();
        }
        std::unique_ptr<VfsFile> file(opened);
        struct stat st;
        if (fstat(file->getFd(), &st) != 0) {
            log(errno, "Unable to source file: %s", shownName(entry));
            return 28;
        }
        if (!S_ISREG(st.st_mode) || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) {
            log(0, "Unable to source file: %s (it changed while it was opened)", shownName(entry));
            return 15;
        }
        char* text = nullptr;
        int status = readAll(file.get(), st.st_size, &text);
        file->close();
        if (status != 0) {
            log(status == 39 ? ENOMEM : _fs->getLastError(), "Unable to source file: %s",
                shownName(entry));
            return status;
        }
        std::unique_ptr<Parser> parser(new Parser(entry.path.c_str(), text, _scope, 1, 0, false));
        free(text);
        // What the script prints is not kept.
        MemoryFile output;
        MemoryFile trace;
        parser->_stdOutput = &output;
        parser->_traceOutput = &trace;
        parser->_traceLevel = _debug_xpl;
        if (parser->parseScript() && parser->executeScript(_principal, _scope)) return 0;
        if (parser->_error == nullptr) return 105;
        char* message = parser->_error->toString(parser.get());
        log(0, "%s\n", message != nullptr ? message : "");
        free(message);
        return parser->_error->getCode();
    }

    // Reads the file to its end into a new NUL-terminated text.
    int readAll(VfsFile* file, off_t sizeSeen, char** out) {
        size_t capacity =
            sizeSeen > 0 && sizeSeen < INT_MAX ? static_cast<size_t>(sizeSeen) + 1 : 4096;
        size_t length = 0;
        char* text = static_cast<char*>(malloc(capacity));
        if (text == nullptr) return 39;
        for (;;) {
            if (capacity - length < 2) {
                if (capacity > SIZE_MAX / 2) {
                    free(text);
                    return 39;
                }
                char* grown = static_cast<char*>(realloc(text, capacity * 2));
                if (grown == nullptr) {
                    free(text);
                    return 39;
                }
                text = grown;
                capacity *= 2;
            }
            size_t room = capacity - length - 1;
            int n = file->read(text + length, room > INT_MAX ? INT_MAX : static_cast<int>(room));
            if (n < 0) {
                free(text);
                return _fs->getVantrelError();
            }
            if (n == 0) break;
            length += static_cast<size_t>(n);
        }
        text[length] = '\0';
        *out = text;
        return 0;
    }

    int list(const Entry& entry, const struct stat& st, std::vector<Entry>* pending) {
        if (!_visited.insert({st.st_dev, st.st_ino}).second) {
            log(0, "Directory already sourced, not again: %s", entry.path.c_str());
            return 0;
        }
        VfsDirectory* opened = nullptr;
        if (_fs->opendir(entry.path.c_str(), &opened, false) != 0 || opened == nullptr) {
            log(_fs->getLastError(), "Unable to source files in directory: %s", entry.path.c_str());
            return _fs->getVantrelError();
        }
        // The names are read before any of them runs, so one descriptor is
        // open at a time however deep the tree.
        std::vector<std::string> names;
        {
            std::unique_ptr<VfsDirectory> dir(opened);
            while (const char* name = dir->readNext()) {
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                names.emplace_back(name);
            }
        }
        // Pushed last first, so that they run in the listing's order.
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            Entry child;
            child.path = entry.path + "/" + *name;
            child.displayName = entry.displayName.empty() ? *name : entry.displayName + "/" + *name;
            child.fromListing = true;
            pending->push_back(std::move(child));
        }
        return 0;
    }

    Vfs* _fs;
    const Principal* _principal;
    const ObjRef* _scope;
    std::set<std::pair<dev_t, ino_t>> _visited;
};

}  // namespace

int Parser::source(const Principal* principal, const ObjRef* scope, const char* path,
                   const char* displayName) {
    if (path == nullptr) return 24;
    Vfs* fs = getNativeFileSystem();
    int status = SourceWalk(fs, principal, scope).run(path, displayName);
    Vfs::dispose(fs);
    return status;
}

int Parser::source(const Principal* principal, const ObjRef* scope, const char* path) {
    return source(principal, scope, path, "");
}
