#pragma once

// The host's mapping of asset and endpoint ids to their records, installed
// from Java. While `assetMapper` is set the directory asks it instead of the
// asset cache. The operations are called on the directory's threads (the
// exec-dir thread, virtual-machine threads resolving synchronously, the coms
// thread for key checks) and must not call back into the directory.

class Asset;
class Endpoint;

class AssetMapper {
  public:
    // A new record that the caller owns, or null when the id is unknown.
    virtual Asset* getAsset(const char* id) = 0;
    virtual Endpoint* getEndpoint(const char* id) = 0;
    // Whether the PEM public-key text belongs to a valid agent.
    virtual bool isValidAgentByKey(const char* key) = 0;

  protected:
    // No destructor slot: the installer keeps and frees its mapper.
    ~AssetMapper() = default;
};

// Null at load; set by the Java bridge before the directory is used.
extern AssetMapper* assetMapper;
