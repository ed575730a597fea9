// The agent's side of relayed file reading: "readBytes" executes answered
// from files held in memory, which a test may grow, fail or make answer
// something that is not a FileIo.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coms/message.h"
#include "dir/directoryobject.h"
#include "dir/fileio.h"
#include "dir/futureresult.h"
#include "object/any.h"
#include "object/registry.h"
#include "tests/support/dirpeer.h"
#include "tests/support/dirpeerconn.h"

namespace dirpeer {

using namespace wire;

// Owned jointly by the peer and by the execute handler that serveFiles installs, so the handler's
// captured pointer stays valid on its own.
struct Peer::Files {
    std::mutex m;  // guards everything below; never held with Peer::_mutex
    std::condition_variable cv;
    struct File {
        std::string content;
        int errorCode = 0;
        std::string errorText;
        // Tested before errorCode: a file with both set answers the plain string and its error
        // never shows.
        bool noRecord = false;
    };
    std::map<std::string, File> files;
    std::vector<FileRead> reads;
    int chunk = 65536;
};

// Wraps f the way an execute answer carries its value: the request id, then a FutureResult marked
// complete whose Any holds f. The FutureResult only lives for the writeObject call; the handler
// passes f in and does not touch it again.
Message* Peer::fileIoResult(long long id, Translatable* f) {
    auto* m = new Message(P::M_EXECUTE_REPLY);
    m->writeInt64(id);
    auto* fr = new FutureResult(nullptr);
    fr->_result = new Any(Any::Held{}, f);
    fr->_complete = true;
    m->writeObject(kIdFutureResult, fr);
    FutureResult::destroy(fr);
    return m;
}

// May be called again: the files and the recorded reads stay, only the chunk size changes and the
// handler is installed anew. A chunk of 0 or less becomes 1, so a read before the end of a file
// still returns something.
void Peer::serveFiles(int chunk) {
    {
        std::lock_guard<std::mutex> g(_mutex);
        if (!_files) _files = std::make_shared<Files>();
    }
    std::shared_ptr<Files> files = _files;
    {
        std::lock_guard<std::mutex> g(files->m);
        files->chunk = std::max(1, chunk);
    }
    setHandler(P::M_EXECUTE, [files](Peer& p, Request& r) {
        Translatable* target = nullptr;
        char* operation = nullptr;
        int argc = 0;
        bool ok = r.message->readObject(kIdDirectoryObject, &target) == 0 &&
                  r.message->readString(operation) == 0 && r.message->readInt32(argc) == 0 &&
                  argc >= 0;
        std::vector<std::unique_ptr<Translatable>> args;
        // Decoding stops at the first argument that fails, but its pointer is stored all the same,
        // so whatever was read is freed with the others.
        for (int i = 0; ok && i < argc; i++) {
            Translatable* a = nullptr;
            ok = r.message->readObject(kIdAny, &a) == 0;
            args.emplace_back(a);
        }
        std::unique_ptr<Translatable> targetOwner(target);
        std::string op = operation ? operation : "";
        MessageBase::freeString(operation);
        if (!ok) return p.reply(r, execError(r.id, kProtocolError));
        // Other operations echo their name and argument count: "list" with two arguments answers
        // "list/2".
        if (op != "readBytes") {
            return p.reply(r, executeResult(r.id, (op + "/" + std::to_string(argc)).c_str()));
        }
        auto* path = argc >= 1 ? static_cast<Any*>(args[0].get()) : nullptr;
        auto* offset = argc >= 2 ? static_cast<Any*>(args[1].get()) : nullptr;
        // The path must be an Any of type 7 (read as a string) and the offset one of type 4 (read
        // as an int64). A missing argument is null here and gets the same protocol error.
        if (path == nullptr || path->getType() != 7 || offset == nullptr ||
            offset->getType() != 4)
            return p.reply(r, execError(r.id, kProtocolError));
        FileRead read;
        auto* o = static_cast<DirectoryObject*>(target);
        read.target = o && o->name ? o->name : "";
        read.path = path->getString() ? path->getString() : "";
        read.offset = offset->getInt64();
        read.atMs = nowMs();
        Translatable* answer = nullptr;
        bool noRecord = false;
        {
            std::lock_guard<std::mutex> g(files->m);
            // Recorded before the lookup, so reads of unknown or failing files count for
            // waitFileReads too. A waiter can wake before the answer has been sent.
            files->reads.push_back(read);
            files->cv.notify_all();
            auto it = files->files.find(read.path);
            if (it == files->files.end()) {
                answer = new FileIo(15, "Object Not Found");
            } else if (it->second.noRecord) {
                noRecord = true;
            } else if (it->second.errorCode != 0) {
                answer = new FileIo(it->second.errorCode, it->second.errorText.c_str());
            } else {
                const std::string& c = it->second.content;
                long long size = static_cast<long long>(c.size());
                // With 100 bytes and a chunk of 64, offset 0 gives 64 bytes, offset 64 gives the
                // last 36, and offset 100 or more gives none. A negative offset reads from the
                // start.
                long long from = std::clamp(read.offset, 0LL, size);
                int n = static_cast<int>(std::min<long long>(files->chunk, size - from));
                char* data = static_cast<char*>(malloc(n > 0 ? n : 1));
                if (n > 0) memcpy(data, c.data() + from, n);
                answer = new FileIo(size, 0, n, data);
            }
        }
        // Both answers go out after files->m is released, which keeps it from being held together
        // with the peer's mutex.
        if (noRecord) return p.reply(r, executeResult(r.id, "not a record"));
        p.reply(r, fileIoResult(r.id, answer));
    });
}

void Peer::setFile(const std::string& path, const std::string& content) {
    if (!_files) serveFiles();
    std::lock_guard<std::mutex> g(_files->m);
    Files::File& f = _files->files[path];
    // Starts from a fresh entry, so an earlier error or noRecord mark on this path is gone.
    f = Files::File();
    f.content = content;
}

void Peer::setFileError(const std::string& path, int code, const std::string& text) {
    if (!_files) serveFiles();
    std::lock_guard<std::mutex> g(_files->m);
    Files::File& f = _files->files[path];
    // The content stays in place, and code 0 turns the error off again because the handler takes 0
    // for no error.
    f.errorCode = code;
    f.errorText = text;
}

void Peer::setFileNoRecord(const std::string& path) {
    if (!_files) serveFiles();
    std::lock_guard<std::mutex> g(_files->m);
    _files->files[path].noRecord = true;
}

std::vector<Peer::FileRead> Peer::fileReads() {
    if (!_files) return {};
    std::lock_guard<std::mutex> g(_files->m);
    return _files->reads;
}

// Returns false at once, without waiting, when no file was ever served. The list of reads only
// grows, so n counts from the first serveFiles.
bool Peer::waitFileReads(size_t n, int ms) {
    if (!_files) return false;
    std::unique_lock<std::mutex> g(_files->m);
    return _files->cv.wait_for(g, std::chrono::milliseconds(ms),
                               [&] { return _files->reads.size() >= n; });
}

}  // namespace dirpeer
