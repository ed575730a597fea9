package com.quen.vantrel.agent.asset;

/** Starts and stops the host's monitoring of an asset. */
public final class AssetMonitoringHelper {
    private AssetMonitoringHelper() {}

    public static native void startAssetMonitor(String name);

    public static native void stopAssetMonitor(String name);
}
