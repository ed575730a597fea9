package com.quen.vantrel;

/**
 * The Java form of one typed value: the unit in which attribute sets, arrays
 * and name attributes cross to Java. Holds its value boxed, its type tag and
 * a subtype (0 unless set; a text made here has subtype 1).
 */
public class Attribute implements Any {
    public static final int T_NULL = 1;
    public static final int T_BOOLEAN = 2;
    public static final int T_INT32 = 3;
    public static final int T_INT64 = 4;
    public static final int T_FLOAT = 5;
    public static final int T_DOUBLE = 6;
    public static final int T_STRING = 7;
    // Any object held as such, as the native side's object reference.
    public static final int T_OBJECT = 8;

    private final int type;
    private final Object value;
    private int mtsType;

    public Attribute(boolean v) {
        this(T_BOOLEAN, Boolean.valueOf(v), 0);
    }

    public Attribute(int v) {
        this(T_INT32, Integer.valueOf(v), 0);
    }

    public Attribute(long v) {
        this(T_INT64, Long.valueOf(v), 0);
    }

    public Attribute(float v) {
        this(T_FLOAT, Float.valueOf(v), 0);
    }

    public Attribute(double v) {
        this(T_DOUBLE, Double.valueOf(v), 0);
    }

    public Attribute(String v) {
        this(T_STRING, v, 1);
    }

    /** A null object gives a null value. */
    public Attribute(Object v) {
        this(v == null ? T_NULL : T_OBJECT, v, 0);
    }

    private Attribute(int type, Object value, int mtsType) {
        this.type = type;
        this.value = value;
        this.mtsType = mtsType;
    }

    @Override
    public int getType() {
        return type;
    }

    @Override
    public int getMtsType() {
        return mtsType;
    }

    @Override
    public void setMtsType(int subtype) {
        mtsType = subtype;
    }

    private Object expect(int t) {
        if (type != t) throw new TypeException();
        return value;
    }

    @Override
    public boolean getBoolean() {
        return (Boolean) expect(T_BOOLEAN);
    }

    @Override
    public int getInt32() {
        return (Integer) expect(T_INT32);
    }

    @Override
    public long getInt64() {
        return (Long) expect(T_INT64);
    }

    @Override
    public float getFloat() {
        return (Float) expect(T_FLOAT);
    }

    @Override
    public double getDouble() {
        return (Double) expect(T_DOUBLE);
    }

    @Override
    public String getString() {
        return (String) expect(T_STRING);
    }

    /** The value as an object, whatever its type (null for a null value). */
    @Override
    public Object getObject() {
        return value;
    }

    @Override
    public String toString() {
        return String.valueOf(value);
    }
}
