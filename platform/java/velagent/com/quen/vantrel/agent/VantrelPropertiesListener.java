package com.quen.vantrel.agent;

/** Told on the Java helper thread after the configuration properties are reloaded. */
public interface VantrelPropertiesListener {
    void propertiesChanged();
}
