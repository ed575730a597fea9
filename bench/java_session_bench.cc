// A remote execute started from Java, against the test peer (in-process,
// playing the domain server, over mutually authenticated loopback TLS 1.2).
//
// Ours: a Java program's DirectoryImpl.execute on the session's root, waited
// for by FutureResult.waitForCompletion and read by getResult (so the native
// execute, the binding of the Java future, the lock and the bounded wait,
// the conversion of the result, and the delivery posted to the helper thread
// all run). Beside it, interleaved in the same run (benchpair::Pair rotates
// the order every iteration), the peer: the native remote execute on the
// same session, Directory::execute from C++ waited for on its wait block.
// The peer answers each request with its request id as a text, which each
// side checks.
//
// The floor, in the same rotation: a raw TLS ping-pong on loopback (plain
// OpenSSL, the same certificates) whose request and reply are as large as
// the execute's frames on the wire.
//
// ExecuteFromJava: 5,000 rounds of one of each; counters java_p50_us,
// java_p99_us, native_p50_us, native_p99_us, tls_p50_us, tls_p99_us and
// p50_ratio (Java over native).
// ExecuteToJavaListener: the Java execute whose result is taken in its
// FutureResultListener on the helper thread, beside the native execute.

#include <benchmark/benchmark.h>
#include <jni.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/javavm.h"
#include "bench/pair.h"
#include "bench/tlsping.h"
#include "coms/connection.h"
#include "coms/message.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jvmstart.h"
#include "java/sessions.h"
#include "object/any.h"
#include "object/dirname.h"
#include "runtime/log.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double percentileUs(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i] * 1e6;
}



// The process's one virtual machine, shared by every Java benchmark.
JNIEnv* virtualMachine(std::string* error) {
    return benchjvm::env(error);
}

struct Remote {
    std::unique_ptr<dirpeer::Peer> peer;
    Directory* session = nullptr;
    DirName root;
    JNIEnv* env = nullptr;
    jclass cls = nullptr;
    jmethodID executeOnce = nullptr, executeToListener = nullptr;
    jobject jsession = nullptr;  // global reference to the DirectoryImpl
    long long lastJava = 0;
    // The execute's frames on the wire, header included.
    size_t requestBytes = 0, replyBytes = 0;
    std::string error;

    Remote() {
        signal(SIGPIPE, SIG_IGN);
        env = virtualMachine(&error);
        if (!env) return;
        velSetEnv(env);
        const certs::Fixture& fx = certs::get();
        dirpeer::Peer::Options o;
        o.caCert = fx.ca.cert;
        o.caKey = fx.ca.key;
        o.serverVersion = 2;
        peer = std::make_unique<dirpeer::Peer>(o);
        if (peer->port() == 0) {
            error = "the peer did not start";
            return;
        }
        peer->setHandler(DirProtocol::M_EXECUTE, [](dirpeer::Peer& p, dirpeer::Request& r) {
            p.reply(r, dirpeer::Peer::executeResult(r.id, std::to_string(r.id).c_str()));
        });
        Directory::init();
        registerNetClientFactories();
        Connection::setTrustFile(fx.caFile.c_str());
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        int status = 0;
        std::string port = std::to_string(peer->port());
        session = Directory::startClientDirectoryService(
            nullptr, "127.0.0.1", port.c_str(), fx.principal.cert, fx.principal.key, &status);
        if (!session) {
            error = "no session: " + std::to_string(status);
            return;
        }
        jclass c = env->FindClass("JavaSessionBench");
        if (!c) {
            env->ExceptionDescribe();
            error = "no JavaSessionBench class";
            return;
        }
        cls = static_cast<jclass>(env->NewGlobalRef(c));
        executeOnce = env->GetStaticMethodID(cls, "executeOnce", "(Lcom/quen/vantrel/Directory;)J");
        executeToListener =
            env->GetStaticMethodID(cls, "executeToListener", "(Lcom/quen/vantrel/Directory;)J");
        jobject s = wrapSession(env, session);
        if (!executeOnce || !executeToListener || !s) {
            env->ExceptionDescribe();
            error = "the harness lacks a method";
            return;
        }
        jsession = env->NewGlobalRef(s);
        for (int i = 0; i < 200; i++) {
            if (nativeExecute() < 0 || javaExecute(executeOnce) < 0) {
                error = "the warm-up execute failed";
                return;
            }
        }
        std::vector<dirpeer::Seen> seen = peer->seen();
        if (seen.empty()) {
            error = "the peer saw no request";
            return;
        }
        requestBytes = 9 + seen.back().payload.size();
        std::unique_ptr<Message> reply(dirpeer::Peer::executeResult(
            seen.back().id, std::to_string(seen.back().id).c_str()));
        for (auto* b = reply->_firstBuffer; b != nullptr; b = b->_next) replyBytes += b->_used;
    }

    // One native execute, waited for: seconds, or -1.
    double nativeExecute() {
        auto t0 = Clock::now();
        FutureResult* fr = session->execute(&root, nullptr, "op", nullptr);
        auto deadline = t0 + std::chrono::seconds(30);
        fr->_waitBlock.lock();
        while (!fr->_complete && Clock::now() < deadline) fr->_waitBlock.wait(100);
        bool ok = fr->_complete && !fr->_isError && fr->_result && fr->_result->getString() &&
                  std::to_string(fr->_id) == fr->_result->getString();
        fr->_waitBlock.unlock();
        double s = since(t0);
        FutureResult::destroy(fr);
        return ok ? s : -1;
    }

    // One execute made by the Java program: seconds, or -1. Its result is a
    // request id, later than every one before it.
    double javaExecute(jmethodID m) {
        auto t0 = Clock::now();
        jlong id = env->CallStaticLongMethod(cls, m, jsession);
        double s = since(t0);
        bool ok = !env->ExceptionCheck() && id > lastJava;
        if (env->ExceptionCheck()) env->ExceptionDescribe();
        lastJava = id;
        return ok ? s : -1;
    }
};

Remote& remote() {
    static Remote* r = new Remote;
    return *r;
}

void run(benchmark::State& state, const char* path, bool toListener) {
    Remote& r = remote();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    jmethodID m = toListener ? r.executeToListener : r.executeOnce;
    std::vector<double> java, native, tls;
    const certs::Fixture& fx = certs::get();
    benchpair::TlsPing ping(fx.leaf, &fx.principal, r.requestBytes, r.replyBytes);
    if (!ping.ok()) return state.SkipWithError("the raw TLS pair did not connect");
    benchpair::Pair pair(state, path, benchpair::Unit::kMicroseconds, 1);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                double s = r.javaExecute(m);
                java.push_back(s);
                return s >= 0;
            },
            [&] {
                double s = r.nativeExecute();
                native.push_back(s);
                return s >= 0;
            },
            [&] {
                double s = ping.once();
                tls.push_back(s);
                return s >= 0;
            });
        if (!ok) break;
    }
    pair.finish();
    double j50 = percentileUs(java, 0.5), n50 = percentileUs(native, 0.5);
    state.counters["java_p50_us"] = j50;
    state.counters["java_p99_us"] = percentileUs(java, 0.99);
    state.counters["native_p50_us"] = n50;
    state.counters["native_p99_us"] = percentileUs(native, 0.99);
    state.counters["tls_p50_us"] = percentileUs(tls, 0.5);
    state.counters["tls_p99_us"] = percentileUs(tls, 0.99);
    state.counters["p50_ratio"] = n50 > 0 ? j50 / n50 : 0;
}

void ExecuteFromJava(benchmark::State& state) {
    run(state, "java/remote_execute_wait", false);
}
BENCHMARK(ExecuteFromJava)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

void ExecuteToJavaListener(benchmark::State& state) {
    run(state, "java/remote_execute_listener", true);
}
BENCHMARK(ExecuteToJavaListener)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

#endif
