// Remote files opened through the directory: the route is chosen by the
// provider that serves the resolved object (remotefile.h for the relayed
// reader; ft/filecopy.h and ft/input.h for the direct route).

#include "dir/remotefile.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/fileio.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/resolvecontext.h"
#include "dir/timescale.h"
#include "ft/filecopy.h"
#include "ft/input.h"
#include "object/any.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/textcopy.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

namespace {

constexpr int kIllegalArgument = 24;
constexpr int kProtocolError = 14;
// A local provider's files are served by this host's own receiver.
constexpr const char* kLocalHost = "127.0.0.1";
constexpr const char* kLocalFtPort = "14001";

void setStatus(int* status, int code) {
    if (status != nullptr) *status = code;
}

Principal* copyOf(const Principal* p) {
    if (p == nullptr) return nullptr;
    return new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
}

// The object's name, a colon and the full text of the opened name.
std::string remotePathOf(const DirectoryObject* object, const DirName* name) {
    std::string out = object != nullptr && object->name != nullptr ? object->name : "";
    out += ':';
    char* text = const_cast<DirName*>(name)->toString(nullptr);
    if (text != nullptr) out += text;
    free(text);
    return out;
}

// Where a provider's files are fetched from directly; copies taken under the
// provider's state lock (an asset reload may replace them).
void directTarget(DirectorySPI* spi, std::string& host, std::string& port) {
    if (!spi->isNetworkSPI()) {
        host = kLocalHost;
        port = kLocalFtPort;
        return;
    }
    auto* net = static_cast<NetClientSPI*>(spi);
    net->stateBlock.lock();
    host = net->host != nullptr ? net->host : "";
    port = net->ftPort != nullptr ? net->ftPort : kLocalFtPort;
    net->stateBlock.unlock();
}

// A name value the reader may put into a path: one component, never a way
// up or across.
bool safeComponent(const char* v) {
    return *v != 0 && strcmp(v, ".") != 0 && strcmp(v, "..") != 0 && strchr(v, '/') == nullptr;
}

}  // namespace

Input* Directory::openForRead(const DirName* name, const char* encoding, int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveToObject(&rc, nullptr, nullptr, nullptr);
    if (rv == 0 && rc._spi == nullptr) rv = 9;
    if (rv != 0) {
        setStatus(status, rv);
        return nullptr;
    }
    NetClientSPI* relay = nullptr;
    if (rc._spi->isNetworkSPI()) {
        auto* net = static_cast<NetClientSPI*>(rc._spi);
        if (net->parent != nullptr || net->isReversed()) relay = net;
    }
    std::string remote = remotePathOf(rc._current, rc._name);
    if (relay != nullptr) {
        std::string path;
        rv = MasqInputReader::buildPath(remote.c_str(), path);
        if (rv != 0) {
            setStatus(status, rv);
            return nullptr;
        }
        // Held for the reader until its loop ends.
        lockSPI(relay);
        auto* input = new Input(-1, nullptr, encoding);
        const char* assetId = relay->asset != nullptr ? relay->asset->id : nullptr;
        auto* reader =
            new MasqInputReader(this, rc._principal, input, relay, remote.c_str(), assetId);
        input->setMasqInputReader(reader);
        reader->start();
        setStatus(status, 0);
        return input;
    }
    std::string host, port;
    directTarget(rc._spi, host, port);
    auto* input = new Input(-1, nullptr, encoding);
    auto* copy = new FileCopy(host.c_str(), port.c_str(), remote.c_str(), rc._principal, _cert,
                              _key, input);
    input->setFileCopy(copy);
    copy->start();
    setStatus(status, 0);
    return input;
}

Output* Directory::openForWrite(const DirName* name, int mode, int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveToObject(&rc, nullptr, nullptr, nullptr);
    if (rv == 0 && rc._spi == nullptr) rv = 9;
    if (rv != 0) {
        setStatus(status, rv);
        return nullptr;
    }
    // Writing has no relayed route: every provider is addressed at its own
    // host and file-transfer port.
    std::string host, port;
    directTarget(rc._spi, host, port);
    std::string remote = remotePathOf(rc._current, rc._name);
    auto* writer = new RemoteWriter(host.c_str(), port.c_str(), remote.c_str(), rc._principal,
                                    _cert, _key, mode);
    auto* output = new Output(writer, mode);
    writer->setOutput(output);
    setStatus(status, writer->start());
    return output;
}

int MasqInputReader::buildPath(const char* remotePath, std::string& out) {
    out.clear();
    const char* colon = remotePath != nullptr ? strchr(remotePath, ':') : nullptr;
    const char* rest = colon != nullptr ? colon + 1 : (remotePath != nullptr ? remotePath : "");
    int err = 0;
    std::unique_ptr<DirName> name(DirName::createFromString(rest, &err));
    if (name == nullptr) return kIllegalArgument;
    for (int i = 1; i < name->size(); i++) {
        DirNameEntry* e = name->get(i);
        const char* v = e != nullptr ? e->getStringAttributeValue("name") : nullptr;
        if (v == nullptr) continue;
        // A text value ends at its first zero byte, so one inside it cannot
        // reach here; "/" and the dot names could climb out of the folder.
        if (!safeComponent(v)) return kIllegalArgument;
        size_t add = strlen(v) + (out.empty() ? 0 : 1);
        if (out.size() + add > kMaxPath) return kIllegalArgument;
        if (!out.empty()) out += '/';
        out += v;
    }
    return 0;
}

MasqInputReader::MasqInputReader(Directory* session_, const Principal* principal_, Input* input_,
                                 NetClientSPI* relay, const char* remotePath, const char* assetId_)
    : input(input_),
      session(session_),
      assetId(copyText(assetId_)),
      principal(copyOf(principal_)),
      _relay(relay) {
    // The Input joins and deletes the reader.
    _deleteOnExit = false;
    if (buildPath(remotePath, path) != 0) path.clear();
    if (_spi_debug) log(0, "\npath = %s\n", path.c_str());
}

MasqInputReader::~MasqInputReader() {
    if (!_canceled.load()) _vantrel_assert("_canceled", "dir", __LINE__);
    // A reader whose thread never ran still holds the count.
    releaseRelay();
    free(assetId);
    delete principal;
}

void MasqInputReader::releaseRelay() {
    lock.lock();
    NetClientSPI* relay = _relay;
    _relay = nullptr;
    lock.unlock();
    if (relay != nullptr) unlockSPI(relay);
}

void MasqInputReader::cancel() {
    lock.lock();
    _canceled.store(true);
    if (_current != nullptr) {
        // The wait for the execute sleeps on the result's block.
        _current->_waitBlock.lock();
        _current->_waitBlock.broadcast();
        _current->_waitBlock.unlock();
    }
    lock.broadcast();
    bool started = _started;
    lock.unlock();
    if (started) join();
}

bool MasqInputReader::waitResult(FutureResult* fr) {
    fr->_waitBlock.lock();
    while (!fr->_complete && !_canceled.load()) fr->_waitBlock.wait(1000);
    bool complete = fr->_complete;
    fr->_waitBlock.unlock();
    return complete;
}

void MasqInputReader::pause(int ms) {
    struct timespec deadline = CondBlock::deadlineIn(static_cast<int>(dirScaledMs(ms)));
    lock.lock();
    while (!_canceled.load()) {
        if (!lock.waitUntil(deadline)) break;
    }
    lock.unlock();
}

MasqInputReader::Step MasqInputReader::takeAnswer(Input* input, bool isError, int code,
                                                  Translatable* result, long long& offset,
                                                  long long& previous) {
    FileIo* piece = result != nullptr && result->getObjectID() == FileIo::kObjectId
                        ? static_cast<FileIo*>(result)
                        : nullptr;
    if (isError) {
        input->handleError(code, DirError::getErrorDescription(code));
        return Step::kStop;
    }
    if (piece == nullptr) {
        // Asking again at once would spin against a peer that answers
        // something else.
        input->handleError(kProtocolError, DirError::getErrorDescription(kProtocolError));
        return Step::kStop;
    }
    if (piece->errorCode != 0) {
        input->handleError(piece->errorCode, piece->errorText != nullptr ? piece->errorText : "");
        return Step::kStop;
    }
    if (_spi_debug)
        log(0, "f = %p, size = %lld, len = %d", static_cast<void*>(piece), piece->size,
            piece->length);
    input->appendData(reinterpret_cast<unsigned char*>(piece->data), piece->size, piece->length);
    offset += piece->length;
    bool atEnd = offset == previous;
    previous = offset;
    return atEnd ? Step::kPause : Step::kAgain;
}

void MasqInputReader::run() {
    lock.lock();
    _started = true;
    lock.unlock();
    setInitialized();
    session->substituteUser(principal);

    // "//host:id=<asset>/filesystem:", built from its parts so that the asset
    // id cannot change the name's shape.
    DirName target;
    target.setDoubleSlash(true);
    auto* host = new DirNameEntry("host");
    host->setAttribute("id", assetId != nullptr ? assetId : "");
    target.append(host);
    target.append(new DirNameEntry("filesystem"));

    Any* args[3] = {new Any(path.c_str()), new Any(0LL), nullptr};
    long long offset = 0;
    long long previous = -1;
    while (!_canceled.load()) {
        delete args[1];
        args[1] = new Any(offset);
        FutureResult* fr = session->execute(&target, nullptr, "readBytes", args);
        lock.lock();
        _current = fr;
        lock.unlock();
        bool complete = waitResult(fr);
        lock.lock();
        _current = nullptr;
        lock.unlock();
        if (!complete) {
            FutureResult::destroy(fr);
            break;
        }
        fr->_waitBlock.lock();
        bool isError = fr->_isError;
        int code = fr->_errorCode;
        Translatable* t = nullptr;
        if (!isError && fr->_result != nullptr && !fr->_result->getObject(&t)) t = nullptr;
        fr->_waitBlock.unlock();
        // A completed result is not changed any more: read it without the
        // block until it is destroyed.
        Step step = takeAnswer(input, isError, code, t, offset, previous);
        if (step == Step::kPause) {
            // At the end of the data: poll every 2 s until cancelled.
            pause(kPauseMs);
            if (!_canceled.load()) pause(kPauseMs);
        }
        FutureResult::destroy(fr);
        if (step == Step::kStop) {
            lock.lock();
            _canceled.store(true);
            lock.unlock();
        }
    }
    delete args[0];
    delete args[1];
    session->revertUser();
    releaseRelay();
}
