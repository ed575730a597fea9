#pragma once

// Shared pieces of the provider-interface tests: a provider that implements
// nothing of its own, a directory listener that records what it is told, and
// one connection pair on which a provider's remote listener updates travel to
// a client that decodes them.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/listenerentry.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "tests/coms/connfixture.h"

namespace spifix {

class TestSPI : public DirectorySPI {
  public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 21;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 21;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 21;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }
};

inline std::string text(const Translatable* t) {
    if (t == nullptr) return "null";
    char* s = const_cast<Translatable*>(t)->toString(nullptr);
    std::string out = s == nullptr ? "null" : s;
    free(s);
    return out;
}

// Records "add:<entry>:<acl>", "mod:<entry>:<acl>", "del:<entry>", "lost",
// "connected".
class RecordingDirListener : public DirectoryListener, public connfix::Recorder {
  public:
    void onObjectAdded(const DirNameEntry* e, const Attributes*, const Acl* acl) override {
        add("add:" + text(e) + ":" + text(acl));
    }
    void onObjectDeleted(const DirNameEntry* e, const Attributes*) override {
        add("del:" + text(e));
    }
    void onObjectModified(const DirNameEntry* e, const Attributes*, const Acl* acl) override {
        add("mod:" + text(e) + ":" + text(acl));
    }
    void onLostConnection() override { add("lost"); }
    void onConnected() override { add("connected"); }
};

// A principal with login `login` holding the names `names` and the product
// groups `groups` (as the access-list tests build them).
inline Principal* caller(const char* login, const char* names, const char* groups) {
    std::string s = std::string("0`") + login + ",x," + names + "`v" + login + ",x," + groups + "`";
    return new Principal(s.c_str(), "corp", "PV", 1);
}

// Grants Read to U@corp/u alone.
inline const char* kReadableByU = "u`U@corp/u````A,U@corp/u,Read";

// A listener update as the client reads it back:
// "<type>|<leading int64>|<id>|<kind>[|n=<count>]|<entry>,<attribute count>,<acl>..."
inline std::string decodeUpdate(Message* m) {
    std::string out = std::to_string(m->getType());
    long long lead = -1;
    int id = -1, kind = -1, n = 1;
    if (m->readInt64(lead) != 0 || m->readInt32(id) != 0 || m->readInt32(kind) != 0)
        return out + "|undecodable";
    out += "|" + std::to_string(lead) + "|" + std::to_string(id) + "|" + std::to_string(kind);
    if (m->getType() == 225) {
        if (m->readInt32(n) != 0) return out + "|undecodable";
        out += "|n=" + std::to_string(n);
    }
    for (int i = 0; i < n; i++) {
        Translatable *e = nullptr, *a = nullptr, *acl = nullptr;
        if (m->readObject(1004, &e) != 0 || m->readObject(1001, &a) != 0 ||
            m->readObject(1014, &acl) != 0) {
            delete e;
            delete a;
            return out + "|undecodable";
        }
        out += "|" + text(e) + "," +
               std::to_string(a == nullptr ? -1 : static_cast<Attributes*>(a)->size()) + "," +
               (acl == nullptr ? std::string("null") : text(acl));
        delete e;
        delete a;
        delete acl;
    }
    return out;
}

// A client connection and its accepted server side: the provider sends on the
// server side (a remote client's registration), the client decodes into
// `updates`. Connectors live for the process, so tests share one.
struct RemotePair {
    connfix::AcceptingListener server;
    connfix::RecordingListener client;
    connfix::Recorder updates;
    connfix::Listening listening;
    Connection* c = nullptr;
    Connection* s = nullptr;

    bool open() {
        const auto& f = certs::get();
        listening = connfix::listenOn(&server, f.leaf);
        client.onMessage = [this](Connection*, Message* m) {
            updates.add(decodeUpdate(m));
            return 0;
        };
        c = connfix::clientTo(listening.port, &client, &f.leaf, 448, 2);
        if (c == nullptr) return false;
        c->connect();
        if (!client.waitEvent("complete", 10000) || !server.waitCount(1, 10000)) return false;
        s = server.last();
        return s != nullptr;
    }
    // Drops every registration over the pair and ends both sides.
    void close() {
        DirectorySPI::closeListenersOnLost(s);
        Connection::destroy(c);
        Connection::destroy(s);
    }
};

// Whether the list holds a registration of `id` (under _dCb).
inline bool isRegistered(int id) {
    CriticalBlockGuard g(DirectorySPI::_dCb);
    for (auto* e = DirectorySPI::_dirListeners; e != nullptr; e = e->next)
        if (e->id == id) return true;
    return false;
}

}  // namespace spifix
