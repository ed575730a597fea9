package com.quen.vantrel;

/** A text with a kind, which becomes the subtype of the native text. */
public class MultiTypeString {
    private final int type;
    private final String value;

    public MultiTypeString(int type, String value) {
        this.type = type;
        this.value = value;
    }

    public int getType() {
        return type;
    }

    public String getValue() {
        return value;
    }

    @Override
    public String toString() {
        return String.valueOf(value);
    }
}
