package com.quen.vantrel.alert;

/**
 * The alerts of a domain. Every callback of every Java alert listener runs on
 * one shared worker thread, in the order the callbacks came.
 */
public interface AlertListener {
    /** The listener owns the alert and closes it when done. */
    void alertUpdated(Alert alert);

    void alertDestroyed(String alertId);

    void onAlertListenerConnected();

    void onAlertListenerDisconnected();

    void onStartSync();

    void onEndSync();
}
