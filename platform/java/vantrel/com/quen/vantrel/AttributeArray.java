package com.quen.vantrel;

import java.util.ArrayList;

/** The Java form of a native value array; empty slots are null. */
public class AttributeArray extends ArrayList<Any> implements AnyArray {
    private static final long serialVersionUID = 1L;

    public AttributeArray() {}

    @Override
    public boolean add(Any value) {
        return super.add(value);
    }

    @Override
    public Any get(int index) {
        return super.get(index);
    }

    @Override
    public Any set(int index, Any value) {
        return super.set(index, value);
    }
}
