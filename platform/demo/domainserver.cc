// The demo's domain server, a library the stand-in host loads in server mode
// (server_library): nothing of the module serves logins, the directory
// protocol or pushes, so the test peers play those roles here, inside the
// host process and over the module the host loaded (the library links
// against it, so there is one copy of it in the process):
//   - the server directory service, over a host provider that hands each
//     call to the provider a Java module federated under the configured name;
//   - the login server (logins, then the sessions they start), whose executes,
//     attribute reads and searches go to that service's provider;
//   - the receiver of pushes and single-file reads, on the file-transfer port.
// Its configuration ("key = value" lines): ca_cert, ca_key, certificate,
// private_key (PEM files), user, password ("store:<key>" of the host's
// password file), provider, receiver_root, ft_port (default 14001; 0: one the
// kernel picks), ports_file (where the bound ports are written once
// everything listens).
// SIGTERM stops the listeners through a shutdown handler.
//
// The client host (B) loads it too, with a configuration of the one key
// client_ft_port: as a product host does, it then hands the domain provider of
// each client start the domain's attributes, whose "ftPort" names the
// file-transfer port of A's receiver (the module's default, 14001, else).

#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "dir/runtimestart.h"
#include "dir/searchhelper.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "platform/hostrt/vantrel_rt.h"
#include "runtime/perf.h"
#include "runtime/thr.h"
#include "tests/support/ftreceiver.h"
#include "tests/support/loginserver.h"

namespace {

void say(const std::string& line) {
    fprintf(stderr, "domain server: %s\n", line.c_str());
}

// What a Java module federated under `name`, looked up on each call: the
// module starts after this service does.
class HostProvider : public DirectorySPI {
  public:
    explicit HostProvider(std::string name) : _name(std::move(name)) {}
    DirectorySPI* target() { return HostSPI::findProvider(_name.c_str()); }

    int resolve(const Endpoint* e, const Principal* p, DirectoryObject* parent, DirNameEntry* c,
                DirectoryObject*& result) override {
        DirectorySPI* t = target();
        return t ? t->resolve(e, p, parent, c, result) : 21;
    }
    int search(const Endpoint* e, const Principal* p, SearchHelper* h, DirectoryObject* o,
               DirNameEntry* c, const char* attributes, DirectoryEnumeration* out) override {
        DirectorySPI* t = target();
        return t ? t->search(e, p, h, o, c, attributes, out) : 21;
    }
    int execute(const Principal* p, DirectoryObject* o, const char* op, Any** args,
                FutureResult* result) override {
        DirectorySPI* t = target();
        return t ? t->execute(p, o, op, args, result) : 21;
    }
    int getAttributes(const Principal* p, DirectoryObject* o, Attributes*& result) override {
        DirectorySPI* t = target();
        return t ? t->getAttributes(p, o, result) : 21;
    }
    int getAcl(const Principal* p, DirectoryObject* o, Acl*& result) override {
        DirectorySPI* t = target();
        return t ? t->getAcl(p, o, result) : 21;
    }

  private:
    std::string _name;
};

struct Server {
    std::map<std::string, std::string> conf;
    X509* caCert = nullptr;
    EVP_PKEY* caKey = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::unique_ptr<HostProvider> provider;
    Directory* session = nullptr;
    std::unique_ptr<loginsrv::LoginServer> login;
    std::unique_ptr<ftrecv::Receiver> receiver;
};

Server& server() {
    static Server* s = new Server;  // lives until exit
    return *s;
}

bool readConf(const std::string& path, std::map<std::string, std::string>* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        auto trim = [](std::string s) {
            size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        (*out)[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return true;
}

X509* readCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

EVP_PKEY* readKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(
        f, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    fclose(f);
    return k;
}

std::string textOf(char* s) {
    std::string t = s ? s : "";
    MessageBase::freeString(s);
    return t;
}

// Calls into Java need a thread of the runtime's (it attaches those to the
// virtual machine), so each request's provider call runs on a worker of this
// pool while the connection's thread waits for it, bounded.
struct Job : DeferredOp {
    virtual void run() = 0;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void finish() {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }
};

class Workers : public ThreadPool {
  public:
    Workers() : ThreadPool(2) {}
    void run(DeferredOp* op) override { static_cast<Job*>(op)->run(); }
};

Workers& workers() {
    static Workers* w = new Workers;  // never destroyed: its workers use it
    return *w;
}

// Runs `job` on a worker; false when it did not end within the bound (the
// job then still owns what it holds and frees it when it ends).
template <class J>
bool runOnWorker(const std::shared_ptr<J>& job) {
    struct Hold : Job {
        std::shared_ptr<J> job;
        void run() override {
            job->run();
            job->finish();
        }
    };
    auto* h = new Hold;
    h->job = job;
    workers().queue(h);
    std::unique_lock<std::mutex> g(job->m);
    return job->cv.wait_for(g, std::chrono::seconds(20), [&] { return job->done; });
}

struct ExecuteJob : Job {
    std::unique_ptr<Translatable> target;
    std::unique_ptr<Principal> principal;
    std::string op;
    std::vector<Any*> args;  // null-terminated
    FutureResult* fr = new FutureResult(nullptr);
    int status = 0;
    ~ExecuteJob() override {
        for (Any* a : args) delete a;
        FutureResult::destroy(fr);
    }
    void run() override {
        status = server().session->_provider->execute(principal.get(),
                                                      static_cast<DirectoryObject*>(target.get()),
                                                      op.c_str(), args.data(), fr);
        if (status == 0 && !fr->_complete) status = 25;  // the provider answers at once
    }
};

Principal* copyOf(const Principal* p) {
    return p ? new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn())
             : nullptr;
}

// An execute from a session, answered by the service's provider.
void onExecute(dirpeer::Peer& p, dirpeer::Request& r) {
    auto job = std::make_shared<ExecuteJob>();
    Translatable* target = nullptr;
    char* operation = nullptr;
    int argc = 0;
    bool ok = r.message->readObject(kIdDirectoryObject, &target) == 0 &&
              r.message->readString(operation) == 0 && r.message->readInt32(argc) == 0 &&
              argc >= 0;
    job->target.reset(target);
    job->op = textOf(operation);
    for (int i = 0; ok && i < argc; i++) {
        Translatable* a = nullptr;
        ok = r.message->readObject(kIdAny, &a) == 0;
        job->args.push_back(static_cast<Any*>(a));
    }
    job->args.push_back(nullptr);
    if (!ok) return p.reply(r, dirpeer::Peer::execError(r.id, 14));
    job->principal.reset(copyOf(r.principal));
    if (!runOnWorker(job)) return p.reply(r, dirpeer::Peer::execError(r.id, 35));
    if (job->status != 0) return p.reply(r, dirpeer::Peer::execError(r.id, job->status));
    auto* m = new Message(DirProtocol::M_EXECUTE_REPLY);
    m->writeInt64(r.id);
    m->writeObject(kIdFutureResult, job->fr);
    p.reply(r, m);
}

struct AttributesJob : Job {
    std::unique_ptr<Translatable> target;
    std::unique_ptr<Principal> principal;
    std::unique_ptr<Attributes> attributes;
    int status = 0;
    void run() override {
        Attributes* a = nullptr;
        status = server().session->_provider->getAttributes(
            principal.get(), static_cast<DirectoryObject*>(target.get()), a);
        attributes.reset(a);
    }
};

void onAttributes(dirpeer::Peer& p, dirpeer::Request& r) {
    auto job = std::make_shared<AttributesJob>();
    Translatable* target = nullptr;
    if (r.message->readObject(kIdDirectoryObject, &target) != 0) target = nullptr;
    job->target.reset(target);
    job->principal.reset(copyOf(r.principal));
    if (!runOnWorker(job)) return p.reply(r, dirpeer::Peer::errorReply(r.id, 35));
    if (job->status != 0) return p.reply(r, dirpeer::Peer::errorReply(r.id, job->status));
    auto* m = new Message(DirProtocol::M_GET_ATTRIBUTES_REPLY);
    m->writeInt64(r.id);
    Attributes empty;
    m->writeObject(kIdAttributes, job->attributes ? job->attributes.get() : &empty);
    p.reply(r, m);
}

struct SearchJob : Job {
    std::unique_ptr<Translatable> parent, component;
    std::unique_ptr<Principal> principal;
    std::string attributeList;
    bool allAttributes = true;
    DirectoryEnumeration results;
    int status = 0;
    void run() override {
        SearchHelper helper;
        auto* c = static_cast<DirNameEntry*>(component.get());
        const char* attrs = allAttributes ? nullptr : attributeList.c_str();
        status = helper.set(c, attrs);
        // A search of the root names neither: the provider is handed the
        // root object and an entry of any class.
        DirectoryObject root("demo", nullptr);
        DirNameEntry any("*");
        auto* o = static_cast<DirectoryObject*>(parent.get());
        if (status == 0)
            status = server().session->_provider->search(
                nullptr, principal.get(), &helper, o ? o : &root, c ? c : &any, attrs, &results);
    }
};

// A search, answered whole by the service's provider.
void onSearch(dirpeer::Peer& p, dirpeer::Request& r) {
    auto job = std::make_shared<SearchJob>();
    Translatable* parent = nullptr;
    Translatable* component = nullptr;
    char* attributes = nullptr;
    bool ok = r.message->readObject(kIdDirectoryObject, &parent) == 0 &&
              r.message->readObject(kIdDirNameEntry, &component) == 0 &&
              r.message->readString(attributes) == 0;
    job->parent.reset(parent);
    job->component.reset(component);
    job->allAttributes = attributes == nullptr;
    job->attributeList = textOf(attributes);
    if (!ok) return p.reply(r, dirpeer::Peer::errorReply(r.id, 14));
    job->principal.reset(copyOf(r.principal));
    if (!runOnWorker(job)) return p.reply(r, dirpeer::Peer::errorReply(r.id, 35));
    if (job->status != 0) return p.reply(r, dirpeer::Peer::errorReply(r.id, job->status));
    auto* m = new Message(DirProtocol::M_SEARCH_REPLY);
    m->writeInt64(r.id);
    bool more = job->results.next();
    m->writeBool(more);
    while (more) {
        DirNameEntry* name = job->results.getName();
        Attributes* attrs = job->results.getAttributes();
        Acl* acl = job->results.getAcl();
        DirMessages::writeChange(m, name, attrs, acl);
        more = job->results.next();
        m->writeBool(more);
    }
    p.reply(r, m);
}

class Stop : public ShutdownHandler {
  public:
    void shutdown() override {
        Server& s = server();
        size_t logins = s.login ? s.login->received().size() : 0;
        say("stopping after " + std::to_string(logins) + " login request(s)");
        if (s.receiver) {
            int n = s.receiver->sessionCount();
            for (int i = 0; i < n; i++) {
                ftrecv::SessionRecord rec = s.receiver->session(i);
                std::string line = "file-transfer session " + std::to_string(i + 1) + ":";
                for (const ftrecv::Value& v : rec.values) line += " [" + v.str() + "]";
                for (const std::string& note : rec.notes) line += " note: " + note;
                say(line);
            }
        }
        s.login.reset();
        s.receiver.reset();
    }
};

// The client host's domain provider: the module's own, with the domain's
// attributes. Set once, before the client starts.
std::string g_clientFtPort;

DirectorySPI* clientDomainProvider(Directory* session, const char* domain, const char* host,
                                   const char* port, Attributes* attributes, const char* key,
                                   const RSA* rsaKey) {
    if (rsaKey != nullptr) {
        // As the module's own factory: an RSA key cannot be honoured here.
        delete attributes;
        return nullptr;
    }
    if (attributes == nullptr) attributes = new Attributes();
    attributes->setAttribute("ftPort", g_clientFtPort.c_str(), 0);
    return new NetClientSPI(session, domain, host, port, attributes, key, nullptr);
}

int startClient(const std::string& ftPort) {
    char* end = nullptr;
    long n = strtol(ftPort.c_str(), &end, 10);
    if (ftPort.empty() || *end != 0 || n < 1 || n > 65535) {
        say("client_ft_port is no port: " + ftPort);
        return 2;
    }
    g_clientFtPort = std::to_string(n);
    setNetworkProviderFactory(clientDomainProvider);
    return 0;
}

int start(const char* configPath) {
    Server& s = server();
    vantrel_init();  // the TLS library, and SIGPIPE ignored
    if (!configPath || !readConf(configPath, &s.conf)) {
        say(std::string("cannot read the configuration ") + (configPath ? configPath : "(none)"));
        return 2;
    }
    if (s.conf.count("client_ft_port") != 0) return startClient(s.conf["client_ft_port"]);
    auto get = [&s](const char* k, const char* def = "") {
        auto it = s.conf.find(k);
        return it == s.conf.end() ? std::string(def) : it->second;
    };
    s.caCert = readCert(get("ca_cert"));
    s.caKey = readKey(get("ca_key"));
    s.cert = readCert(get("certificate"));
    s.key = readKey(get("private_key"));
    if (!s.caCert || !s.caKey || !s.cert || !s.key || X509_check_private_key(s.cert, s.key) != 1) {
        say("the CA, the server certificate or their keys are missing or do not match");
        return 3;
    }
    char password[kVantrelPasswordBuffer];
    if (Vantrel::decodePassword(get("password").c_str(), password, sizeof password) != 0) {
        say("the account's password is no stored one");
        return 4;
    }

    s.provider = std::make_unique<HostProvider>(get("provider", "demo"));
    X509_up_ref(s.cert);
    EVP_PKEY_up_ref(s.key);
    int status = 0;
    s.session = Directory::startServerDirectoryService(s.provider.get(), s.cert, s.key,
                                                       Vantrel::instance()->servesDomain, &status);
    if (!s.session) {
        say("the server directory service did not start: " + std::to_string(status));
        return 5;
    }
    Vantrel::instance()->directory = s.session;

    loginsrv::Options lo;
    lo.caCert = s.caCert;
    lo.caKey = s.caKey;
    lo.cert = s.cert;
    lo.key = s.key;
    lo.user = get("user");
    lo.password = password;
    OPENSSL_cleanse(password, sizeof password);
    s.login = std::make_unique<loginsrv::LoginServer>(lo);
    if (s.login->port() <= 0) {
        say("the login server could not listen");
        return 6;
    }
    s.login->peer().setHandler(DirProtocol::M_EXECUTE, onExecute);
    s.login->peer().setHandler(DirProtocol::M_GET_ATTRIBUTES, onAttributes);
    s.login->peer().setHandler(DirProtocol::M_SEARCH, onSearch);
    s.login->peer().setHandler(DirProtocol::M_SEARCH_NO_PARTIAL, onSearch);

    ftrecv::Options fo;
    fo.root = get("receiver_root");
    fo.cert = s.cert;
    fo.key = s.key;
    fo.ca = s.caCert;
    fo.record = true;
    fo.port = std::stoi(get("ft_port", "14001"));
    s.receiver = std::make_unique<ftrecv::Receiver>(fo);
    if (s.receiver->start() <= 0) {
        say("the receiver could not listen on port " + get("ft_port", "14001"));
        return 7;
    }
    s_addShutdownHandler(new Stop);

    // Written last and renamed into place: its presence means "listening".
    std::string ports = get("ports_file");
    if (!ports.empty()) {
        std::string tmp = ports + ".tmp";
        std::ofstream(tmp) << "login_port=" << s.login->port() << "\nft_port=" << s.receiver->port()
                           << "\n";
        if (rename(tmp.c_str(), ports.c_str()) != 0) return 8;
    }
    say("listening: logins and sessions on " + s.login->portText() + ", file transfer on " +
        s.receiver->portText());
    return 0;
}

}  // namespace

extern "C" int vantrelServerStart(const char* config) {
    return start(config);
}
