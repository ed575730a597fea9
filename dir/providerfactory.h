#pragma once

// How a client session gets its network provider. The session does not know
// the network provider's class: the provider registers a factory here, and
// a client start that finds no provider of its key in the provider list
// calls it with the arguments of the provider's domain form. Until one is
// set, client starts are refused (status 9, "No Service Provider"): a
// session without a provider could resolve nothing.
//
// Contract of a factory: it returns a new provider (null on failure), which
// the provider list then owns. It runs on the thread of the client start,
// with no directory lock held. A provider that holds the session
// (Directory::lockToSPI) calls Directory::testDispose for it from its
// destructor. A provider that uses the session's certificate or key takes
// its own references (X509_up_ref, EVP_PKEY_up_ref): the session may be
// freed before it.

#include <openssl/rsa.h>

class Asset;
class Attributes;
class Directory;
class DirectorySPI;
class Endpoint;
class NetClientSPI;

using NetworkProviderFactory = DirectorySPI* (*)(Directory* session, const char* domain,
                                                 const char* host, const char* port,
                                                 Attributes* domainAttributes, const char* key,
                                                 const RSA* rsaKey);

// Any thread; null removes the factory. Set before client starts run.
void setNetworkProviderFactory(NetworkProviderFactory factory);
// The factory set, or null.
NetworkProviderFactory networkProviderFactory();

// The asset form, for the agent of a managed asset (provider opening):
// `relay` is the provider that relays its requests (a masqueraded asset in
// client mode 0) or null; `asset` is copied. Same contract as above.
using AssetProviderFactory = NetClientSPI* (*)(Directory* session, NetClientSPI* relay,
                                               const char* domain, const Asset* asset,
                                               const char* key, const Endpoint* endpoint);

void setAssetProviderFactory(AssetProviderFactory factory);
AssetProviderFactory assetProviderFactory();
