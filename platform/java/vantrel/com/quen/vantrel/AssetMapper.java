package com.quen.vantrel;

/** Maps asset and endpoint ids to their records and checks agent keys. */
public interface AssetMapper {
    AssetData getAsset(String id);

    EndpointData getEndpoint(String id);

    boolean isValidAgentByKey(String key);
}
