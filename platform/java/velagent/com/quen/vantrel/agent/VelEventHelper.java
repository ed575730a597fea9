package com.quen.vantrel.agent;

import com.quen.vantrel.VelEvent;

/** Listens to and broadcasts the host's events. */
public final class VelEventHelper {
    private VelEventHelper() {}

    public static native void addVelEventListener(VelEventListener listener);

    public static native void broadcastEvent(VelEvent event);
}
