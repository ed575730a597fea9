package com.quen.vantrel;

/** An ordered list of values; a slot may be empty (null). */
public interface AnyArray {
    boolean add(Any value);

    Any get(int index);

    Any set(int index, Any value);

    int size();

    void clear();
}
