package com.quen.vantrel;

/** A set of named values, each with a display hint. */
public interface AnyMap {
    Any getAttribute(String name);

    String[] getAttributeNames();

    void setAttribute(String name, Any value, int displayHint);
}
