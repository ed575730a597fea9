package com.quen.vantrel;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The Java form of a native attribute set: named values with display hints,
 * in the order they were set. Setting a name again replaces its value and
 * hint and keeps its place.
 */
public class Attributes implements AnyMap {
    private final Map<String, Any> values = new LinkedHashMap<>();
    private final Map<String, Integer> hints = new LinkedHashMap<>();

    public Attributes() {}

    @Override
    public void setAttribute(String name, Any value, int displayHint) {
        if (name == null) throw new IllegalArgumentException("attribute name is null");
        values.put(name, value);
        hints.put(name, displayHint);
    }

    /** The value under the name, or null when there is none. */
    @Override
    public Any getAttribute(String name) {
        return values.get(name);
    }

    @Override
    public String[] getAttributeNames() {
        return values.keySet().toArray(new String[0]);
    }

    /** The hint under the name; 0 when the name is absent. */
    public int getDisplayHint(String name) {
        Integer h = hints.get(name);
        return h == null ? 0 : h;
    }

    public int size() {
        return values.size();
    }

    @Override
    public String toString() {
        StringBuilder b = new StringBuilder("{");
        for (Map.Entry<String, Any> e : values.entrySet()) {
            if (b.length() > 1) b.append(", ");
            b.append(e.getKey()).append('=').append(e.getValue());
        }
        return b.append('}').toString();
    }
}
