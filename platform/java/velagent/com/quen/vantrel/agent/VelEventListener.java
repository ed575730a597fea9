package com.quen.vantrel.agent;

import com.quen.vantrel.VelEvent;

/** The host's events, told on the Java helper thread, each as its own copy. */
public interface VelEventListener {
    void handleEvent(VelEvent event);
}
