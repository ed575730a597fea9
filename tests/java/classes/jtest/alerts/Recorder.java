package jtest.alerts;

import com.quen.vantrel.alert.Alert;
import com.quen.vantrel.alert.AlertListener;

/**
 * An alert listener that writes each call to the journal as
 * "name:kind[:detail]": an update's detail is the alert's message id, read on
 * the worker before the alert is closed. With throwOnUpdate it throws after
 * recording each update; with gate its onStartSync first waits at the
 * journal's gate.
 */
public class Recorder implements AlertListener {
    private final String name;
    private final boolean throwOnUpdate;
    private final boolean gate;

    public Recorder(String name, boolean throwOnUpdate, boolean gate) {
        this.name = name;
        this.throwOnUpdate = throwOnUpdate;
        this.gate = gate;
    }

    @Override
    public void alertUpdated(Alert alert) {
        String id = alert.getId();
        alert.close();
        Journal.add(name + ":update:" + id);
        if (throwOnUpdate) throw new IllegalStateException("alert listener fails on purpose");
    }

    @Override
    public void alertDestroyed(String alertId) {
        Journal.add(name + ":clear:" + alertId);
    }

    @Override
    public void onAlertListenerConnected() {
        Journal.add(name + ":connected");
    }

    @Override
    public void onAlertListenerDisconnected() {
        Journal.add(name + ":disconnected");
    }

    @Override
    public void onStartSync() {
        if (gate) {
            try {
                Journal.pass(20000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        Journal.add(name + ":start");
    }

    @Override
    public void onEndSync() {
        Journal.add(name + ":end");
    }
}
