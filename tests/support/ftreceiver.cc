/*
 * Runs a file-transfer receiver over TLS on the loopback address, which stores what clients send
 * below one root folder and records the values it read. Receiver accepts sockets on one thread and
 * serves each on a thread of its own, where a Session checks the client's identity in opening and
 * then reads code after code in run. Each code passes injectFault, which can disturb the exchange,
 * and then handle, which picks the method that reads its values and answers. Those methods return
 * false to end the session, so one that returns true must have read its command's values, even for
 * a refused path. Receiver::_m guards the records, the fault and the thread and socket lists, and
 * _cv announces stalls, ended sessions and the stop.
 */
#include "tests/support/ftreceiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>

#include "coms/streamconn.h"
#include "ft/ftprotocol.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiverfs.h"

namespace ftrecv {

namespace {

// The first byte of an encoded value. In these four kinds four big-endian bytes follow it, either
// the number itself or the length of the data, and the read-ahead code relies on that.
constexpr unsigned char kTagInt32 = 2;
constexpr unsigned char kTagString = 6;
constexpr unsigned char kTagBytes = 14;
constexpr unsigned char kTagCmd = 16;
// The reply code a client must skip: it carries no payload.
constexpr int kUnknownReply = 4242;

// These codes only make sense after an entry's header, where sync reads them; handle ends the
// session when one turns up elsewhere.
bool isSyncCode(int code) {
    return code == FT_SYNC_END || code == FT_SYNC_WRITE || code == FT_SYNC_FIND_MD5 ||
           code == FT_SYNC_BLOCKS;
}

// The text of a certificate extension, or false when it has none.
bool certExtension(X509* cert, const char* oid, std::string& out) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    // A malformed oid gives a null object and so the same result as an absent extension.
    int at = obj ? X509_get_ext_by_OBJ(cert, obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    if (at < 0) return false;
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    // The length is cut back over trailing NUL bytes, so that a value stored with its terminator
    // still equals the plain string it is compared with.
    size_t n = static_cast<size_t>(ASN1_STRING_length(data));
    while (n > 0 && bytes[n - 1] == 0) n--;
    out.assign(bytes, n);
    return true;
}

std::string issuerCn(X509* cert) {
    // Stays an empty string when the issuer has no common name; a longer one is cut to 255
    // characters.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_issuer_name(cert), NID_commonName, cn, sizeof cn);
    return cn;
}

// The store holds only this ca and no intermediates are passed, so a certificate that hangs from
// the ca through another one does not verify.
bool verifies(X509* cert, X509* ca) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = store && ctx && X509_STORE_add_cert(store, ca) == 1 &&
              X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

// What inflating one run of data frames gave.
struct Inflated {
    bool ended = false;    // the zlib stream ended
    bool aborted = false;  // the sender stopped early (empty frame or another value)
    bool tooBig = false;   // more than the bound
    bool damaged = false;  // not a zlib stream
    long long bytes = 0;
};

}  // namespace

// Gives the form that Receiver::texts returns, such as "i32 5" or "cmd 12". For bytes it shows the
// length, not the content.
std::string Value::str() const {
    switch (kind) {
        case Int32:
            return "i32 " + std::to_string(number);
        case Int64:
            return "i64 " + std::to_string(number);
        case Cmd:
            return "cmd " + std::to_string(number);
        case Bool:
            return number ? "bool true" : "bool false";
        case Double: {
            char t[64];
            snprintf(t, sizeof t, "dbl %g", real);
            return t;
        }
        case String:
            return "str " + text;
        case NullString:
            return "str null";
        case Bytes:
            return "bytes " + std::to_string(number);
        case Object:
            return "obj " + std::to_string(number);
    }
    return "?";
}

// One accepted connection, served on its own thread.
class Session {
  public:
    // The two messages belong to the connection, which must outlive the session. The fault is a
    // copy, so a later setFault does not reach a running session.
    Session(Receiver* receiver, StreamConnection* connection, std::shared_ptr<SessionRecord> record,
            const Fault& fault, int socket)
        : _receiver(receiver),
          _c(connection),
          _in(connection->getReadMessage()),
          _out(connection->getWriteMessage()),
          _record(std::move(record)),
          _fault(fault),
          _socket(socket),
          _fs(receiver->_options.root) {}

    void run();

  private:
    // --- reading, each value recorded
    void keep(Value v) {
        // Switching the record off drops the values but not the notes. The lock is needed because
        // tests copy the record while the session runs, and getFile reads on a second thread.
        if (!_receiver->_options.record) return;
        std::lock_guard<std::mutex> g(_receiver->_m);
        _record->values.push_back(std::move(v));
    }
    void note(const std::string& text) {
        std::lock_guard<std::mutex> g(_receiver->_m);
        _record->notes.push_back(text);
    }
    bool peek(unsigned char* bytes, size_t n) {
        if (_in->getError()) return false;
        MessageBase::_BufferLocation* loc = _in->getLocation();
        if (!loc) return false;
        // A copy of the position holds no reference and never moves the real
        // one: the bytes stay for the read that follows.
        MessageBase::_BufferLocation copy = *loc;
        return _in->readLocBytes(&copy, bytes, n) == 0;
    }
    // Returns -1 when nothing can be read ahead, which callers take for the end of the stream.
    int peekTag() {
        unsigned char t;
        return peek(&t, 1) ? t : -1;
    }
    // The code of a command or int32 at the read position.
    int peekCode() {
        // Skips the tag, so the bytes 16, 0, 0, 0, 5 give 5. The caller must know the tag already:
        // for a bytes value the result is its length, which data uses to spot an empty frame.
        unsigned char b[5];
        if (!peek(b, 5)) return -1;
        return static_cast<int>((uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) |
                                (uint32_t(b[3]) << 8) | b[4]);
    }
    bool rInt32(int& v) {
        if (_in->readInt32(v)) return false;
        keep({Value::Int32, v, 0, {}});
        return true;
    }
    bool rInt64(long long& v) {
        if (_in->readInt64(v)) return false;
        keep({Value::Int64, v, 0, {}});
        return true;
    }
    bool rBool(bool& v) {
        if (_in->readBool(v)) return false;
        keep({Value::Bool, v ? 1 : 0, 0, {}});
        return true;
    }
    bool rDouble(double& v) {
        if (_in->readDouble(v)) return false;
        keep({Value::Double, 0, v, {}});
        return true;
    }
    // A string; `isNull` for the null string. The declared length is read
    // ahead so an embedded NUL (which would cut the text) is seen.
    bool rString(std::string& s, bool& isNull, bool& hasNul) {
        isNull = hasNul = false;
        // Stays -1 when the length could not be read ahead, which turns the comparison below off.
        long long declared = -1;
        if (peekTag() == kTagString) {
            unsigned char b[5];
            if (peek(b, 5))
                declared = (uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) |
                           (uint32_t(b[3]) << 8) | b[4];
        }
        char* text = nullptr;
        if (_in->readString(text)) return false;
        if (!text) {
            isNull = true;
            s.clear();
            keep({Value::NullString, 0, 0, {}});
            return true;
        }
        s = text;
        MessageBase::freeString(text);
        // A string of five declared bytes with a NUL as its third comes back as two characters,
        // and 2 differs from 5.
        if (declared >= 0 && static_cast<long long>(s.size()) != declared) {
            hasNul = true;
            s.append(1, '\0');  // keeps the refusal visible to the path checks
        }
        keep({Value::String, 0, 0, s});
        return true;
    }
    // For callers that need no distinction: a null string arrives as an empty one.
    bool rString(std::string& s) {
        bool n, z;
        return rString(s, n, z);
    }
    bool rBytes(std::string& data) {
        size_t n = 0;
        char* bytes = nullptr;
        if (_in->readBytes(n, bytes)) return false;
        data.assign(bytes, n);
        MessageBase::freeBytes(bytes);
        // Up to 64 bytes are recorded with their content, longer values by length alone, so the
        // record of a large transfer stays small.
        keep({Value::Bytes, static_cast<long long>(n), 0, n <= 64 ? data : std::string()});
        return true;
    }
    // The next code, int32 or command; false at the end or on a value of
    // another kind.
    bool rCode(int& code, bool& isCmd) {
        // Only looked at, so a value of another kind stays unread. The plain end of the stream
        // gives -1 and leaves no note.
        int tag = peekTag();
        if (tag == kTagInt32) {
            isCmd = false;
            return rInt32(code);
        }
        if (tag == kTagCmd) {
            isCmd = true;
            if (_in->readCmd(code)) return false;
            keep({Value::Cmd, code, 0, {}});
            return true;
        }
        if (tag >= 0) note("protocol error: value of tag " + std::to_string(tag) + " for a code");
        return false;
    }

    // --- replies
    void delay() {
        // Called just before an answer is written, so a Slow fault delays each answer separately,
        // and in getFile each frame.
        if (_fault.kind == FaultKind::Slow && _fault.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(_fault.delayMs));
    }
    void flush() { _out->flush(); }
    // Reports the failure and leaves the session running; it is up to the caller to go on or to
    // end it.
    void sendError(const std::string& destination, const std::string& source,
                   const std::string& message, const std::string& detail) {
        note("error: " + message + (detail.empty() ? "" : " (" + detail + ")"));
        delay();
        _out->writeInt32(FT_ERROR);
        _out->writeString(destination.c_str());
        _out->writeString(source.c_str());
        _out->writeString("");
        _out->writeString(message.c_str());
        _out->writeInt32(0);
        _out->writeString(detail.c_str());
        flush();
    }
    void sendFail(const std::string& reason) {
        note("fail: " + reason);
        delay();
        _out->writeInt32(FT_FAIL);
        _out->writeString(reason.c_str());
        flush();
    }
    // An FT_ERROR from a file-system failure at the entry `name`.
    void fsError(const std::string& what, const std::string& name, int err) {
        // Takes err as an argument because callers close descriptors between the failure and the
        // report, and close may change errno.
        sendError(_destText, name, what + ": " + name, strerror(err));
    }

    // --- the session's parts
    bool opening();
    bool checkIdentity(const std::string& s, const std::string& domain);
    // false: end the session.
    bool injectFault(int code);
    // Stops reading and answering until the receiver goes; always false.
    bool stall();
    bool handle(int code, bool isCmd);
    bool recvStart();
    bool entry(int code);
    // A null parts means that the entry was refused: its frames are still read off the stream, but
    // nothing is written. The same holds for sync.
    bool data(const std::vector<std::string>* parts, int mode, long long mtime, bool regular,
              const std::string& name);
    Inflated inflateFrames(long long limit, const std::function<bool(const char*, size_t)>& sink);
    bool sync(const std::vector<std::string>* parts, int mode, long long mtime,
              const std::string& name);
    bool index(bool withDigests);
    bool md5Sums();
    bool remove();
    bool createDest();
    bool getFile();
    bool writeFile();
    // The entry at `name` below the transaction's destination.
    bool entryPath(const std::string& name, bool nameNull, bool isDir,
                   std::vector<std::string>& parts, std::string& why);

    Receiver* _receiver;
    StreamConnection* _c;
    StreamMessage* _in;
    StreamMessage* _out;
    std::shared_ptr<SessionRecord> _record;
    Fault _fault;
    int _socket;
    RootFs _fs;
    int _protocol = 0;
    // Counts the codes read after the opening, the first being 1; Fault::step is compared with it.
    int _step = 0;
    // In protocol 1 an FT_RECV_PART counts as an entry only while this is set.
    bool _inTransaction = false;
    // Says whether _dest came from an accepted path; while false, entryPath refuses each entry.
    bool _destOk = false;
    std::vector<std::string> _dest;
    std::string _destText;
    // The source's own name, used for a file that is sent without one into an existing folder.
    std::string _base;
    bool _quitSent = false;
    bool _broken = false;  // the stream cannot be read on (an oversized frame)
    int _marks = 0;
    // Inflated or transferred bytes, those of refused entries included, as reported with
    // FT_ACK_COMPLETE.
    long long _bytesDone = 0;
};

void Session::run() {
    if (!_fs.ok()) {
        note("root cannot be opened");
        return;
    }
    if (!opening()) return;
    for (;;) {
        int code = 0;
        bool isCmd = false;
        if (!rCode(code, isCmd)) break;
        // Counted before the fault is checked, and the fault acts before the command is handled,
        // so a Close at step 1 leaves the first command undone.
        _step++;
        if (!injectFault(code)) break;
        if (!handle(code, isCmd)) break;
    }
}

// Reads the fixed start of the stream: the connection type, the protocol and who the client claims
// to be. Nothing is written below the root before the claim has been checked.
bool Session::opening() {
    int type = 0;
    if (!rInt32(type) || type != FT_CONNECTION_TYPE) {
        note("not a file-transfer stream");
        return false;
    }
    if (!rInt32(_protocol)) return false;
    {
        // Stored at once, so a test sees the protocol even when the client is refused afterwards.
        std::lock_guard<std::mutex> g(_receiver->_m);
        _record->protocol = _protocol;
    }
    std::string s, domain;
    if (_protocol == 1) {
        // Protocol 1 sends the domain first and the principal second, as plain strings; protocol 2
        // carries them as fields 2 and 1 of an object.
        if (!rString(domain) || !rString(s)) return false;
    } else if (_protocol == 2) {
        int id = 0;
        if (_in->indexObjectForRead(nullptr, &id) != 0) {
            note("no principal object");
            sendFail("Protocol error: no principal");
            return false;
        }
        keep({Value::Object, id, 0, {}});
        char* text = nullptr;
        if (_in->readStringField(1, text) == 0 && text) s = text;
        MessageBase::freeString(text);
        text = nullptr;
        if (_in->readStringField(2, text) == 0 && text) domain = text;
        MessageBase::freeString(text);
        _in->freeIndexObject();
        _in->recover();
        int one = 0;
        if (!rInt32(one)) return false;
        // The second object takes no part in the identity check. Its id is recorded, or 0 when
        // there is none, and the stream then stands at the first command.
        int endpointId = 0;
        if (_in->indexObjectForRead(nullptr, &endpointId) == 0) _in->freeIndexObject();
        _in->recover();
        keep({Value::Object, endpointId, 0, {}});
    } else {
        sendFail("Unknown protocol: " + std::to_string(_protocol));
        return false;
    }
    if (!checkIdentity(s, domain)) {
        sendFail("Principal does not match the client certificate");
        return false;
    }
    return true;
}

// Accepts a claim only when it equals what the certificate says: the principal in the extension
// and the domain as the issuer's common name. The signature is checked first, since the contents
// of an unverified certificate prove nothing.
bool Session::checkIdentity(const std::string& s, const std::string& domain) {
    X509* peer = _c->getPeerCertificate();
    if (!peer) {
        note("no client certificate");
        return false;
    }
    X509* ca = _receiver->_options.ca ? _receiver->_options.ca : certs::get().ca.cert;
    if (!verifies(peer, ca)) {
        note("client certificate does not verify");
        return false;
    }
    std::string certS;
    if (!certExtension(peer, "1.1.1.1", certS)) {
        note("client certificate carries no principal");
        return false;
    }
    if (certS != s || issuerCn(peer) != domain) {
        note("claimed principal differs from the certificate's");
        return false;
    }
    return true;
}

// Flushes first, so answers already written still reach the client. onStall runs without the lock
// and may therefore call the receiver's own methods. The wait ends only when the destructor sets
// _stopping.
bool Session::stall() {
    note("stalling at step " + std::to_string(_step));
    flush();
    if (_receiver->_options.onStall) _receiver->_options.onStall();
    std::unique_lock<std::mutex> l(_receiver->_m);
    _receiver->_stalled++;
    _receiver->_cv.notify_all();
    _receiver->_cv.wait(l, [this] { return _receiver->_stopping.load(); });
    return false;
}

bool Session::injectFault(int code) {
    // A stall goes by code when one is set, otherwise by step. One with a file name is left to
    // entry, because the name has not been read yet.
    if (_fault.kind == FaultKind::Stall &&
        (_fault.code >= 0 ? code == _fault.code : _fault.name.empty() && _fault.step == _step))
        return stall();
    if (_fault.step != _step) return true;
    switch (_fault.kind) {
        case FaultKind::Error:
            // The command itself is still handled after this error, so the client gets its normal
            // answers as well.
            sendError(_destText, "", _fault.message, "");
            break;
        case FaultKind::Fail:
            sendFail(_fault.message);
            // A single-file exchange ends with the refusal.
            if (code == FT_GET_FILE || code == FT_WRITE_FILE) return false;
            break;
        case FaultKind::Close:
            note("closing at step " + std::to_string(_step));
            return false;
        case FaultKind::Damage:
            note("damaged reply at step " + std::to_string(_step));
            _out->writeInt32(FT_ERROR);
            _out->writeInt32(7);  // a string is expected here
            flush();
            break;
        case FaultKind::UnknownReply:
            _out->writeInt32(kUnknownReply);
            flush();
            break;
        // The remaining kinds act where their moment comes: Slow in delay, RefuseFile in entry,
        // StallAtClose in writeFile.
        default:
            break;
    }
    return true;
}

bool Session::handle(int code, bool isCmd) {
    // Entry headers come as plain int32 values, not as commands. A protocol 1 FT_RECV_PART outside
    // a transaction falls through to the switch and is noted as unknown.
    if (!isCmd && (code == FT_RECV_PART2 || code == FT_RECV_PART3 ||
                   (code == FT_RECV_PART && (_protocol == 2 || _inTransaction))))
        return entry(code);
    if (isCmd && isSyncCode(code)) {
        // Its payload has no entry to belong to: the stream is not ours.
        note("sync command outside an entry");
        return false;
    }
    switch (code) {
        case FT_RECV_START:
        case FT_RECV_START2:
            return recvStart();
        // These change nothing here and have no values to read.
        case FT_INSTALL_FILE:
        case FT_INSTALL_IN_PLACE:
        case FT_NO_KEEP_BACKUPS:
        case FT_TOLERATE_CHANGES:
        case FT_CANCEL:
            return true;
        case FT_QUIT:
            delay();
            _out->writeInt32(FT_QUIT_ACK);
            flush();
            // First half of the closing handshake: the client answers with its own FT_QUIT_ACK,
            // and only then does the session end with quitHandshake set.
            _quitSent = true;
            return true;
        case FT_RECV_END:
            _inTransaction = false;
            return true;
        case FT_MARK_COMPLETE:
            _marks++;
            // Protocol 1 clients await only the first answer.
            if (_protocol == 2 || _marks == 1) {
                delay();
                _out->writeInt32(FT_ACK_COMPLETE);
                _out->writeInt64(_bytesDone);
                flush();
            }
            return true;
        case FT_INDEX_START:
        case FT_INDEX_START_MD5:
            return index(code == FT_INDEX_START_MD5);
        case FT_REMOVE:
            return remove();
        case FT_CREATE_DEST:
            return createDest();
        case FT_SET_BANDWIDTH: {
            // The rate is not applied, but it must be read or it would be taken for the next code.
            double rate;
            return rDouble(rate);
        }
        case FT_KEEP_FALLBACKS: {
            std::string a, b;
            int x, y;
            return rString(a) && rString(b) && rInt32(x) && rInt32(y);
        }
        case FT_QUIT_ACK:
            if (_quitSent) {
                std::lock_guard<std::mutex> g(_receiver->_m);
                _record->quitHandshake = true;
                return false;
            }
            note("FT_QUIT_ACK before FT_QUIT");
            return true;
        case FT_TRANSACTION_SYNC:
            delay();
            _out->writeInt32(FT_TRANSACTION_SYNC);
            flush();
            return true;
        case FT_GET_MD5_SUMS:
            return md5Sums();
        case FT_GET_FILE:
            // The result does not matter: this exchange, like FT_WRITE_FILE, is the last one of
            // its session.
            getFile();
            return false;
        case FT_WRITE_FILE:
            writeFile();
            return false;
        default:
            note("unknown command " + std::to_string(code));
            return true;
    }
}

bool Session::recvStart() {
    bool flag;
    std::string text;
    // All four values are read before the destination is judged, so a refusal leaves the stream at
    // the next code.
    if (!rString(_destText) || !rBool(flag) || !rString(_base) || !rString(text)) return false;
    // Set even for a refused destination: the entries that follow are still parsed, and entryPath
    // refuses them one by one.
    _inTransaction = true;
    std::string why;
    _destOk = splitWirePath(_destText, _dest, why);
    if (!_destOk) {
        sendError(_destText, "", "Refused destination: " + why, "");
        return true;
    }
    return true;
}

// Joins an entry's name to the destination: a/b and c/d give a/b/c/d. On failure why holds the
// reason and parts must not be used.
bool Session::entryPath(const std::string& name, bool nameNull, bool isDir,
                        std::vector<std::string>& parts, std::string& why) {
    if (!_destOk) {
        why = "no usable destination";
        return false;
    }
    parts = _dest;
    if (nameNull) {
        // A folder without a name is the destination itself.
        if (isDir) return true;
        // A file source goes into the destination when that is a folder.
        struct stat st;
        // An empty path is the root, which is a folder without asking. For destination a/b and
        // source c.txt, an existing folder a/b gives a/b/c.txt; otherwise the file is stored as
        // a/b.
        if (parts.empty() || (_fs.lstat(parts, &st) && S_ISDIR(st.st_mode))) {
            // The name comes from the client and is appended as one component, so it may not be a
            // path of its own.
            if (!isPlainName(_base)) {
                why = "unusable source name";
                return false;
            }
            parts.push_back(_base);
        }
        return true;
    }
    std::vector<std::string> below;
    if (!splitWirePath(name, below, why)) return false;
    if (below.empty()) {
        why = "empty name";
        return false;
    }
    parts.insert(parts.end(), below.begin(), below.end());
    return true;
}

bool Session::entry(int code) {
    int algorithm = 0;
    // Only FT_RECV_PART3 starts with this number, and only the plain FT_RECV_PART lacks the
    // modification time, which then stays 0 and leaves the file's times alone.
    if (code == FT_RECV_PART3 && !rInt32(algorithm)) return false;
    std::string name, acl;
    bool nameNull = false, hasNul = false;
    int mode = 0;
    long long size = 0, mtime = 0;
    if (!rString(name, nameNull, hasNul) || !rInt32(mode) || !rInt64(size)) return false;
    if (code != FT_RECV_PART && !rInt64(mtime)) return false;
    if (!rString(acl)) return false;
    // The type bits of the mode decide how the entry goes on: octal 100644 is a regular file with
    // permissions 644.
    int kind = mode & S_IFMT;
    if (_fault.kind == FaultKind::Stall && !_fault.name.empty() && name == _fault.name)
        return stall();
    std::vector<std::string> parts;
    std::string why;
    bool ok = entryPath(name, nameNull, kind == S_IFDIR, parts, why);
    if (!ok) sendError(_destText, name, "Refused path: " + why, "");
    if (ok && _fault.kind == FaultKind::RefuseFile && name == _fault.name) {
        ok = false;
        sendError(_destText, name, "Refused by the receiver: " + name, "");
    }

    if (kind == S_IFDIR) {
        // A folder has nothing after its header, so a refused one needs no further reading.
        if (!ok) return true;
        std::string leaf;
        // An empty path means the root, which is already there; made is then true without opening
        // anything.
        int dir = parts.empty() ? -1 : _fs.openParent(parts, true, leaf);
        bool made = parts.empty() || (dir >= 0 && RootFs::makeDir(dir, leaf, maskMode(mode), mtime));
        // Saved before close, which may change errno.
        int err = errno;
        if (dir >= 0) ::close(dir);
        if (!made) fsError("Unable to make folder", name, err);
        return true;
    }
    if (kind == S_IFLNK) {
        bool followed = false;
        std::string target;
        // Both values belong to the entry and are read before the refusal is looked at, or they
        // would be taken for the next code.
        if (!rBool(followed) || !rString(target)) return false;
        if (!ok || !followed || target.empty()) return true;
        // rString leaves a NUL in the text when the sent string contained one, and such a target
        // is refused instead of being cut short.
        if (target.find('\0') != std::string::npos) {
            sendError(_destText, name, "Refused link target", "");
            return true;
        }
        std::string leaf;
        int dir = _fs.openParent(parts, true, leaf);
        bool made = dir >= 0 && RootFs::makeLink(dir, leaf, target, mtime);
        int err = errno;
        if (dir >= 0) ::close(dir);
        if (!made) fsError("Unable to make link", name, err);
        return true;
    }
    // Data, a synchronisation, or nothing (a new entry follows): the next tag
    // tells which.
    int tag = peekTag();
    // Kinds other than regular files may carry data too; regular is then false, and the data is
    // read and thrown away.
    if (tag == kTagBytes) return data(ok ? &parts : nullptr, mode, mtime, kind == S_IFREG, name);
    if (tag == kTagCmd && isSyncCode(peekCode())) return sync(ok ? &parts : nullptr, mode, mtime, name);
    return true;
}

// Treats the frames as one zlib stream, whose blocks need not match the frame borders, and hands
// each piece of output to sink. It stops at the end of the stream, at an empty frame or at a value
// of another kind. The limit applies to the inflated size, so a small frame cannot grow without
// bound.
Inflated Session::inflateFrames(long long limit,
                                const std::function<bool(const char*, size_t)>& sink) {
    Inflated r;
    z_stream z;
    memset(&z, 0, sizeof z);
    bool live = inflateInit(&z) == Z_OK;
    if (!live) r.damaged = true;
    std::vector<char> out(65536);
    while (!r.ended) {
        if (peekTag() != kTagBytes) {
            r.aborted = true;
            break;
        }
        // Frames are at most 32768 bytes: a larger declared length is refused
        // before anything is allocated for it, and the stream is given up.
        unsigned char head[5];
        if (peek(head, 5)) {
            uint32_t declared = (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) |
                                (uint32_t(head[3]) << 8) | head[4];
            if (declared > static_cast<uint32_t>(FT_FRAME_SIZE)) {
                note("oversized frame: " + std::to_string(declared) + " bytes");
                r.aborted = r.damaged = true;
                _broken = true;
                break;
            }
        }
        std::string frame;
        if (!rBytes(frame)) {
            r.aborted = true;
            break;
        }
        if (frame.empty()) {
            r.aborted = true;
            break;
        }
        // After a bound or a damage the frames are read and dropped up to the
        // next value of another kind.
        if (!live) continue;
        z.next_in = reinterpret_cast<Bytef*>(frame.data());
        z.avail_in = static_cast<uInt>(frame.size());
        // The input may be used up while zlib still holds output, so a full buffer means another
        // pass. A frame that inflates to 200000 bytes takes three passes of 65536 and one of 3392.
        while (live && (z.avail_in > 0 || !r.ended)) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            int e = ::inflate(&z, Z_NO_FLUSH);
            size_t produced = out.size() - z.avail_out;
            if (produced) {
                // Checked before sink sees the data: with a limit of 100 and 90 bytes done, a
                // piece of 20 is refused whole.
                if (r.bytes + static_cast<long long>(produced) > limit) {
                    r.tooBig = true;
                    live = false;
                    break;
                }
                r.bytes += static_cast<long long>(produced);
                // A refusal by sink counts as damage; callers tell a failed write apart by a flag
                // of their own.
                if (!sink(out.data(), produced)) {
                    r.damaged = true;
                    live = false;
                    break;
                }
            }
            if (e == Z_STREAM_END) {
                r.ended = true;
                break;
            }
            // Neither case is an error: zlib has used what it got and needs the next frame.
            if (e == Z_BUF_ERROR || (e == Z_OK && z.avail_in == 0 && produced < out.size())) break;
            if (e != Z_OK) {
                r.damaged = true;
                live = false;
            }
        }
    }
    inflateEnd(&z);
    return r;
}

// Writes into a temporary file beside the target and installs it under its real name only when the
// stream was complete, so a partial file never appears there. After a failure the frames are still
// read, and the session goes on with the next entry.
bool Session::data(const std::vector<std::string>* parts, int mode, long long mtime, bool regular,
                   const std::string& name) {
    int dir = -1, fd = -1;
    std::string leaf, temp;
    int err = 0;
    if (parts && regular) {
        dir = _fs.openParent(*parts, true, leaf);
        if (dir >= 0) fd = RootFs::makeTemp(dir, temp);
        err = errno;
        // Without a descriptor the sink below accepts the bytes and drops them, which keeps the
        // stream in step.
        if (fd < 0) fsError("Unable to create file", name, err);
    }
    bool writeFailed = false;
    Inflated r = inflateFrames(_receiver->_options.maxFileBytes, [&](const char* p, size_t n) {
        // write may take fewer bytes than asked, so the rest is tried again.
        while (fd >= 0 && n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w <= 0) {
                writeFailed = true;
                err = errno;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    });
    // A protocol-2 sender whose file came short marks it with an empty frame
    // after the end of the stream.
    if (r.ended && _protocol == 2 && peekTag() == kTagBytes && peekCode() == 0) {
        std::string empty;
        rBytes(empty);
    }
    _bytesDone += r.bytes;
    // All four must hold: a stream that ended can still have failed on its way to the disk.
    bool good = r.ended && !r.tooBig && !r.damaged && !writeFailed;
    if (r.tooBig) sendError(_destText, name, "File exceeds the receiver's limit: " + name, "");
    // A failed write also sets damaged, through sink; the extra test keeps it from being reported
    // twice.
    if (r.damaged && !writeFailed) sendError(_destText, name, "Damaged data for: " + name, "");
    if (writeFailed) fsError("Unable to write file", name, err);
    if (r.aborted && !r.ended) note("incomplete data: " + name);
    if (fd >= 0) {
        if (good) {
            ::fchmod(fd, maskMode(mode));
            if (mtime) RootFs::setTimes(fd, mtime);
        }
        ::close(fd);
        if (good) {
            if (!RootFs::install(dir, temp, leaf)) fsError("Unable to install file", name, errno);
        } else {
            ::unlinkat(dir, temp.c_str(), 0);
        }
    }
    if (dir >= 0) ::close(dir);
    // Only an oversized frame ends the session, because its content was never read.
    return !_broken;
}

// Changes an existing file in place, as a run of commands until FT_SYNC_END or a value that is not
// one of them. With a refused entry or a missing folder dir stays -1, and the commands are read
// without touching any file.
bool Session::sync(const std::vector<std::string>* parts, int mode, long long mtime,
                   const std::string& name) {
    int dir = -1;
    std::string leaf;
    if (parts) dir = _fs.openParent(*parts, false, leaf);
    // Closes the folder on each of the many returns below.
    struct DirCloser {
        int& fd;
        ~DirCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{dir};
    for (;;) {
        // Leaves the foreign value unread, so the main loop picks it up as the next code.
        if (peekTag() != kTagCmd || !isSyncCode(peekCode())) return true;
        int code = 0;
        if (_in->readCmd(code)) return false;
        keep({Value::Cmd, code, 0, {}});
        switch (code) {
            case FT_SYNC_FIND_MD5: {
                long long offset;
                int length;
                if (!rInt64(offset) || !rInt32(length)) return false;
                std::string hex;
                // Only a stretch from the start of the file is looked up; any other offset is
                // answered as not found.
                bool found = dir >= 0 && offset == 0 && length >= 0 &&
                             RootFs::md5Of(dir, leaf, length, hex);
                delay();
                _out->writeInt32(FT_SYNC_FIND_MD5_REPLY);
                _out->writeInt32(found ? 0 : 1);
                _out->writeString(found ? hex.c_str() : "");
                flush();
                break;
            }
            case FT_SYNC_WRITE: {
                long long offset, length;
                if (!rInt64(offset) || !rInt64(length)) return false;
                long long max = _receiver->_options.maxFileBytes;
                // Compares with max - offset because offset + length could overflow. With a limit
                // of 1000 and offset 900, a length of 100 fits and 101 does not.
                bool fits = offset >= 0 && length >= 0 && offset <= max && length <= max - offset;
                int fd = -1;
                if (dir >= 0 && fits)
                    fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                int err = errno;
                struct stat st;
                // Only regular files are written; a folder fails at the open already, while a
                // device or a pipe may get this far.
                if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                    ::close(fd);
                    fd = -1;
                    err = EINVAL;
                }
                long long at = offset;
                // A stretch that does not fit gets a limit of 0 below, so its first output byte
                // trips the limit and its frames are only read and dropped.
                bool writeFailed = false;
                // The stretch never inflates beyond the length it announced.
                Inflated r = inflateFrames(fits ? length : 0, [&](const char* p, size_t n) {
                    if (fd < 0) return true;
                    if (::pwrite(fd, p, n, at) != static_cast<ssize_t>(n)) {
                        writeFailed = true;
                        return false;
                    }
                    at += static_cast<long long>(n);
                    return true;
                });
                _bytesDone += r.bytes;
                // The variable keeps its number after the close, so the checks below can still
                // tell a failed open, which is negative, from a successful one.
                if (fd >= 0) ::close(fd);
                if (_broken) return false;
                if (!fits || r.tooBig)
                    sendError(_destText, name, "Write exceeds the receiver's limit: " + name, "");
                else if (dir >= 0 && fd < 0)
                    fsError("Unable to open file", name, err);
                else if (writeFailed || r.damaged)
                    sendError(_destText, name, "Unable to write file: " + name, "");
                break;
            }
            case FT_SYNC_BLOCKS: {
                long long offset, length;
                int blockSize, seed;
                // The values are read to stay in step, and control returns to the main loop
                // without an answer.
                if (!rInt64(offset) || !rInt64(length) || !rInt32(blockSize) || !rInt32(seed))
                    return false;
                // Nothing more comes for this entry.
                return true;
            }
            case FT_SYNC_END: {
                if (dir >= 0) {
                    // Mode and time are set last, since writing to the file would have changed its
                    // time again.
                    int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                    struct stat st;
                    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                        ::fchmod(fd, maskMode(mode));
                        if (mtime) RootFs::setTimes(fd, mtime);
                    }
                    if (fd >= 0) ::close(fd);
                }
                return true;
            }
        }
    }
}

// Collects the whole listing before the first byte goes out. A destination that does not exist
// gives an empty index and no error, while a refused or unreadable one gives a single error record
// named ".".
bool Session::index(bool withDigests) {
    std::string destination;
    if (!rString(destination)) return false;
    std::vector<std::string> parts;
    std::string why;
    std::vector<IndexRecord> records;
    if (!splitWirePath(destination, parts, why)) {
        IndexRecord e;
        e.type = FT_INDEX_ERROR;
        e.name = ".";
        e.errorCode = EINVAL;
        e.errorText = "Refused destination: " + why;
        records.push_back(e);
    } else {
        int dir = _fs.openDir(parts, false);
        if (dir >= 0) {
            RootFs::index(dir, "", withDigests, records);
            ::close(dir);
        } else if (errno != ENOENT) {
            IndexRecord e;
            e.type = FT_INDEX_ERROR;
            e.name = ".";
            e.errorCode = errno;
            e.errorText = strerror(errno);
            records.push_back(e);
        }
    }
    delay();
    _out->writeInt32(withDigests ? FT_INDEX_MARK_MD5 : FT_INDEX_MARK);
    for (const IndexRecord& r : records) {
        _out->writeInt32(r.type);
        _out->writeString(r.name.c_str());
        // An error record has a shorter layout: code and text take the place of time and size.
        if (r.type == FT_INDEX_ERROR) {
            _out->writeInt32(r.errorCode);
            _out->writeString(r.errorText.c_str());
            continue;
        }
        _out->writeInt64(r.mtimeMs);
        _out->writeInt64(r.size);
        if (r.type == FT_INDEX_LINK) _out->writeString(r.target.c_str());
        if (r.type == FT_INDEX_FILE && withDigests) _out->writeString(r.digest.c_str());
    }
    _out->writeInt32(FT_INDEX_END);
    flush();
    return true;
}

// The names run up to a null string and are all read before the answer starts. The answer holds a
// name and a digest for each, in the same order, and ends with a null string too.
bool Session::md5Sums() {
    std::vector<std::string> names;
    for (;;) {
        std::string name;
        bool isNull, hasNul;
        if (!rString(name, isNull, hasNul)) return false;
        if (isNull) break;
        names.push_back(name);
    }
    delay();
    _out->writeInt32(FT_MD5_SUMS);
    for (const std::string& name : names) {
        std::vector<std::string> parts;
        std::string why, hex, leaf;
        // A refused path or a missing file leaves the digest empty, so the client still gets its
        // pair.
        if (entryPath(name, false, false, parts, why)) {
            int dir = _fs.openParent(parts, false, leaf);
            if (dir >= 0) {
                if (!RootFs::md5Of(dir, leaf, -1, hex)) hex.clear();
                ::close(dir);
            }
        }
        _out->writeString(name.c_str());
        _out->writeString(hex.c_str());
    }
    _out->writeString(nullptr);
    flush();
    return true;
}

bool Session::remove() {
    std::string path;
    if (!rString(path)) return false;
    std::vector<std::string> parts;
    std::string why, leaf;
    // The root itself cannot be removed: its path is valid but has no parts, and why is then
    // empty.
    if (!splitWirePath(path, parts, why) || parts.empty()) {
        sendError(path, "", "Refused removal: " + (why.empty() ? "the root" : why), "");
        return true;
    }
    int dir = _fs.openParent(parts, false, leaf);
    bool removed = dir >= 0 && RootFs::removeTree(dir, leaf);
    // A failed removal is only noted and not sent to the client. The text is made before close can
    // change errno.
    if (!removed) note("not removed: " + path + ": " + strerror(errno));
    if (dir >= 0) ::close(dir);
    return true;
}

bool Session::createDest() {
    std::string destination;
    if (!rString(destination)) return false;
    std::vector<std::string> parts;
    std::string why;
    if (!splitWirePath(destination, parts, why)) {
        sendError(destination, "", "Refused destination: " + why, "");
        return true;
    }
    int dir = _fs.openDir(parts, true);
    if (dir < 0)
        sendError(destination, "", "Unable to create destination: " + destination, strerror(errno));
    else
        ::close(dir);
    return true;
}

// Sends one file and ends the session. A refusal starts with the size -1, followed by a status and
// a text; otherwise each frame comes as the total size and its bytes.
bool Session::getFile() {
    std::string name;
    if (!rString(name)) return false;
    std::vector<std::string> parts;
    std::string why, leaf;
    int fd = -1;
    int status = 0;
    std::string text;
    if (!splitWirePath(name, parts, why) || parts.empty()) {
        // The statuses used here are 24 for a refused path, 15 for a missing file and 28 for any
        // other failure.
        status = 24;
        text = "Refused path: " + (why.empty() ? "empty" : why);
    } else {
        int dir = _fs.openParent(parts, false, leaf);
        if (dir >= 0) fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        if (dir >= 0) ::close(dir);
        struct stat st;
        // Anything but a regular file is refused, whatever it is, with the text for a folder.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
            err = EISDIR;
        }
        if (fd < 0) {
            status = err == ENOENT ? 15 : 28;
            text = std::string(strerror(err)) + ": " + name;
        }
    }
    if (fd < 0) {
        note("get refused: " + text);
        delay();
        _out->writeInt64(-1);
        _out->writeInt32(status);
        _out->writeString(text.c_str());
        flush();
        return false;
    }
    // The client may ask to stop at any time with an int32 0; a second
    // thread reads it while this one sends.
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        int v;
        // From here on only this thread reads from the stream. A failed read also sets stop, so a
        // client that has gone ends the sending.
        while (rInt32(v)) {
            if (v == 0) {
                stop = true;
                break;
            }
        }
        stop = true;
    });
    struct stat st;
    ::fstat(fd, &st);
    long long total = st.st_size;
    std::vector<char> buffer(FT_FRAME_SIZE);
    // Makes an empty file send one frame of 0 bytes, without which the client would never learn
    // its size. A file of 70000 bytes goes out as 32768, 32768 and 4464.
    bool first = true;
    while (!stop) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) break;
        if (n == 0 && !first) break;
        first = false;
        delay();
        _out->writeInt64(total);
        _out->writeBytes(static_cast<size_t>(n), buffer.data());
        if (_out->flush() != 0) break;
        _bytesDone += n;
        if (n == 0) break;
    }
    ::close(fd);
    // Ends the sending direction only, so the client can read all that was sent before the session
    // waits up to five seconds for it.
    _c->shutdownWrite();
    // The client ends the stream once it has read the end; a client that does
    // not is cut off after a while.
    for (int i = 0; i < 100 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::shutdown(_socket, SHUT_RDWR);
    // The shutdown of the socket just before ends a read in which the watcher may be blocked;
    // without it this join could last as long as the client stays silent.
    watcher.join();
    return false;
}

// Answers the open with a status, then takes pairs of offset and bytes until the offset -1, which
// is answered with the final status. Failures of single writes are not reported until then.
bool Session::writeFile() {
    std::string path;
    int mode = 0;
    if (!rString(path) || !rInt32(mode)) return false;
    std::vector<std::string> parts;
    std::string why, leaf;
    int fd = -1;
    int status = 0;
    std::string text;
    if (!splitWirePath(path, parts, why) || parts.empty()) {
        status = 24;
        text = "Refused path: " + (why.empty() ? "empty" : why);
    } else {
        int dir = _fs.openParent(parts, true, leaf);
        if (dir >= 0)
            fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0644);
        int err = errno;
        if (dir >= 0) ::close(dir);
        if (fd < 0) {
            status = 28;
            text = std::string(strerror(err)) + ": " + path;
        }
    }
    delay();
    _out->writeInt32(status);
    if (status) {
        note("write refused: " + text);
        _out->writeString(text.c_str());
    }
    flush();
    // Starts as the status of the open, so a refused open is repeated in the answer to the close.
    int closeStatus = status;
    std::string closeText = text;
    for (;;) {
        long long offset;
        if (!rInt64(offset)) break;
        if (offset == -1) {
            if (_fault.kind == FaultKind::StallAtClose) {
                if (fd >= 0) ::close(fd);
                return stall();
            }
            delay();
            _out->writeInt32(closeStatus);
            if (closeStatus) _out->writeString(closeText.c_str());
            flush();
            break;
        }
        std::string bytes;
        if (!rBytes(bytes)) break;
        long long max = _receiver->_options.maxFileBytes;
        // After a failure the blocks are still read but no longer written, and the first failure
        // is the one reported.
        if (fd < 0 || closeStatus) continue;
        if (offset < 0 || offset > max || static_cast<long long>(bytes.size()) > max - offset) {
            closeStatus = 28;
            closeText = "Write exceeds the receiver's limit: " + path;
            continue;
        }
        // A short write counts as a failure and is not continued.
        if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
            closeStatus = 28;
            closeText = std::string("Unable to write: ") + strerror(errno);
        }
        _bytesDone += static_cast<long long>(bytes.size());
    }
    if (fd >= 0) ::close(fd);
    return false;
}

// ---- Receiver ----

Receiver::Receiver(Options options) : _options(std::move(options)), _fault(_options.fault) {}

// The order matters: _stopping releases stalled sessions, joining the accept thread makes sure
// that no socket or thread is added any more, and only then are the live sockets shut down to wake
// blocked reads. The threads are joined without the lock because serve needs it to finish.
Receiver::~Receiver() {
    {
        std::lock_guard<std::mutex> g(_m);
        _stopping = true;
    }
    _cv.notify_all();
    if (_listen >= 0) ::shutdown(_listen, SHUT_RDWR);
    if (_acceptThread.joinable()) _acceptThread.join();
    {
        std::lock_guard<std::mutex> g(_m);
        for (int s : _liveSockets) ::shutdown(s, SHUT_RDWR);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(_m);
        threads.swap(_threads);
    }
    for (std::thread& t : threads) t.join();
    if (_listen >= 0) ::close(_listen);
}

// Returns the bound port or -1. With port 0 in the options the kernel chooses one, read back
// through getsockname; a second call returns the same port.
int Receiver::start() {
    if (_listen >= 0) return _port;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(_options.port));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, _options.backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    _listen = fd;
    _port = ntohs(sa.sin_port);
    _acceptThread = std::thread([this] { acceptLoop(); });
    return _port;
}

void Receiver::setFault(const Fault& fault) {
    std::lock_guard<std::mutex> g(_m);
    _fault = fault;
}

void Receiver::acceptLoop() {
    while (!_stopping) {
        struct pollfd p {};
        p.fd = _listen;
        p.events = POLLIN;
        // The timeout makes the loop look at _stopping ten times a second even when nobody
        // connects.
        int r = ::poll(&p, 1, 100);
        if (r <= 0) continue;
        int s = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            // Out of descriptors the socket stays readable: pause, not spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, 100);
            continue;
        }
        // Held from the check of _stopping to the new thread's entry in the list, so the
        // destructor either sees the whole session or none of it.
        std::lock_guard<std::mutex> g(_m);
        if (_stopping) {
            ::close(s);
            break;
        }
        // Sessions are numbered by order of connection and never removed, so the number stays
        // valid for session and texts.
        int index = static_cast<int>(_sessions.size());
        _sessions.push_back(std::make_shared<SessionRecord>());
        _liveSockets.insert(s);
        _threads.emplace_back([this, s, index] { serve(s, index); });
    }
}

void Receiver::serve(int socket, int index) {
    std::shared_ptr<SessionRecord> record;
    Fault fault;
    {
        std::lock_guard<std::mutex> g(_m);
        record = _sessions[static_cast<size_t>(index)];
        // Taken once per connection, so setFault applies to sessions that start later.
        fault = _fault;
    }
    X509* cert = _options.cert ? _options.cert : certs::get().leaf.cert;
    EVP_PKEY* key = _options.key ? _options.key : certs::get().leaf.key;
    // The connection takes the socket; it stays in _liveSockets (so the
    // destructor can wake a blocked read) until the connection is gone.
    auto* c = new StreamConnection(socket, "127.0.0.1", cert, key);
    if (c->hasSession()) {
        // Lives in this block only and is gone before the connection it points into is deleted.
        Session session(this, c, record, fault, socket);
        session.run();
    } else {
        std::lock_guard<std::mutex> g(_m);
        record->notes.push_back("TLS accept failed");
    }
    {
        // The socket number may be reused once the connection closes it.
        std::lock_guard<std::mutex> g(_m);
        _liveSockets.erase(socket);
    }
    delete c;
    std::lock_guard<std::mutex> g(_m);
    // Set after the connection is deleted, so once waitSessionsEnded returns true, those sessions
    // have closed their connections and their records no longer change.
    record->ended = true;
    _ended++;
    _cv.notify_all();
}

bool Receiver::waitSessionsEnded(int n, int ms) {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return _ended >= n; });
}

bool Receiver::waitStalled(int ms) {
    std::unique_lock<std::mutex> l(_m);
    // The count of stalls is never lowered, so an earlier stall satisfies a later call at once.
    return _cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return _stalled > 0; });
}

int Receiver::sessionCount() {
    std::lock_guard<std::mutex> g(_m);
    return static_cast<int>(_sessions.size());
}

// Returns a copy, which a running session may already have outgrown; an index out of range gives
// an empty record.
SessionRecord Receiver::session(int i) {
    std::lock_guard<std::mutex> g(_m);
    if (i < 0 || i >= static_cast<int>(_sessions.size())) return {};
    return *_sessions[static_cast<size_t>(i)];
}

std::vector<std::string> Receiver::texts(int i) {
    SessionRecord r = session(i);
    std::vector<std::string> out;
    out.reserve(r.values.size());
    for (const Value& v : r.values) out.push_back(v.str());
    return out;
}

}  // namespace ftrecv
