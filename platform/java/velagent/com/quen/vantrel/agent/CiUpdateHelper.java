package com.quen.vantrel.agent;

/** Installs the one listener of configuration-item updates. */
public final class CiUpdateHelper {
    private CiUpdateHelper() {}

    public static native void addCiUpdateListener(CiUpdateListener listener);
}
