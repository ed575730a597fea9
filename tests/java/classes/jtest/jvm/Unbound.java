package jtest.jvm;

/** A native the module never registers: calling it must throw, not crash. */
public final class Unbound {
    private Unbound() {}

    public static native String probe(String s);
}
