package com.quen.vantrel;

/**
 * One typed value with its subtype. Types use the native tags: 1 null,
 * 2 boolean, 3 int32, 4 int64, 5 float, 6 double, 7 text; other numbers hold
 * objects. A typed read of another type throws {@link TypeException}.
 */
public interface Any {
    int getType();

    int getMtsType();

    void setMtsType(int subtype);

    boolean getBoolean();

    int getInt32();

    long getInt64();

    float getFloat();

    double getDouble();

    String getString();

    Object getObject();
}
