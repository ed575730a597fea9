package com.quen.vantrel;

/**
 * The start of the native side for a Java program that runs without the
 * host: start runs the native runtime's start and the bridge's class cache.
 */
public final class VelLibrary {
    private VelLibrary() {}

    public static native void start();

    /** Directs the native log to that file. */
    public static native void setLog(String path);

    /** Copies every later native log line to standard output. */
    public static native void logToStdout();
}
