package com.quen.vantrel;

/** A principal name in its text form, as a principal's sections hold it. */
public class PrincipalName {
    private final String text;

    public PrincipalName(String text) {
        if (text == null) throw new IllegalArgumentException("principal name is null");
        this.text = text;
    }

    @Override
    public String toString() {
        return text;
    }
}
