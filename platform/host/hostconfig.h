#pragma once

// The stand-in host's configuration: a small file of "key = value" lines
// (blank lines and lines starting with "#" skipped, a trailing "\r" dropped).
// Every key may stand once, except java_module, which lists one Java module a
// line in start order. An unknown key, a repeated one, a value that does not
// read as its type or a missing required key is an error naming the line; the
// configuration then is not used. The file holds no secrets: passwords live in
// the password file it names.
//
// Keys:
//   install_root       the installation root (required, absolute)
//   module             the module's shared library (required)
//   domain, asset      the served domain and the asset name (optional)
//   server_mode        default "agent"
//   certificate, private_key   PEM files of the agent's identity (both or none)
//   perf_dh, perf_sh   megabytes, 0 = computed (default 0)
//   perf_eden          fraction of SH for the young generation, 0 = default
//   perf_share_factor  the host's share of the machine (default 1.0, > 0)
//   password_file      the password store's file (optional)
//   properties         the configuration properties file (optional)
//   log_file           the module's log file (optional; standard output else)
//   credentials_helper the credentials helper program (optional)
//   auth_domain, host_name, pam_service   texts (optional)
//   local_auth_services, service_users    comma-separated lists (optional)
//   java_module        a Java module to start (any number)
//   main_class         a Java class whose main method the host then runs
//   trust_file         PEM file of the trust anchors of the module's TLS peers
//   server_library     a library the host loads after moduleMain, before the
//                      Java modules, and whose vantrelServerStart it calls
//                      with server_config (a path, handed on as it is): the
//                      listeners of a domain server, or what a client host
//                      sets up in the module before its Java runs (optional)
//
// Plain data; parsing is pure and thread-safe.

#include <string>
#include <vector>

struct HostConfig {
    std::string installRoot;
    std::string module;
    std::string domain;  // empty: none
    std::string asset;   // empty: none
    std::string serverMode = "agent";
    std::string certificate;
    std::string privateKey;
    int perfDh = 0;
    int perfSh = 0;
    double perfEden = 0;
    double perfShareFactor = 1.0;
    std::string passwordFile;
    std::string properties;
    std::string logFile;
    std::string credentialsHelper;
    std::string authDomain;
    std::string hostName;
    std::string pamService;
    std::vector<std::string> localAuthServices;
    std::vector<std::string> serviceUsers;
    std::vector<std::string> javaModules;
    std::string mainClass;
    std::string trustFile;
    std::string serverLibrary;
    std::string serverConfig;
};

// Parses the text of a configuration. True with `out` filled; false with a
// one-line reason in `error` ("line N: ...") and `out` untouched.
bool parseHostConfig(const std::string& text, HostConfig* out, std::string* error);

// Reads and parses the file at `path` (at most 64 KiB).
bool loadHostConfig(const std::string& path, HostConfig* out, std::string* error);
