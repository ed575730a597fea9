package com.quen.vantrel.monitor;

import com.quen.vantrel.DirName;

/** Raises alerts and events about directory objects through the server's factory. */
public final class AlertFactory {
    private AlertFactory() {}

    /** Null when the host has set no server factory. */
    public static native Alert createEvent(DirName about);

    /** Null when the host has set no server factory. */
    public static native Alert createAlert(DirName about);
}
