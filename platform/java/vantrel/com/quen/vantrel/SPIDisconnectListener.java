package com.quen.vantrel;

/**
 * Told when a provider's connection is lost. connect registers this listener
 * for the life of the process; the host's thread then calls onDisconnected
 * with the number of the lost connection.
 */
public abstract class SPIDisconnectListener {
    protected SPIDisconnectListener() {}

    public native void connect();

    public abstract void onDisconnected(int connection);
}
