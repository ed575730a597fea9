package com.quen.vantrel.agent;

/** Runs when the host shuts down. */
public interface ShutdownHandler {
    void shutdown();
}
