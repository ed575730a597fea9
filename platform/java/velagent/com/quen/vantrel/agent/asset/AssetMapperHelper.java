package com.quen.vantrel.agent.asset;

import com.quen.vantrel.AssetMapper;

/** Installs the mapper the directory consults; a later one replaces it. */
public final class AssetMapperHelper {
    private AssetMapperHelper() {}

    public static native void setAssetMapper(AssetMapper mapper);
}
