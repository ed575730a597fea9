package jtest.values;

/** A record whose id no test registers. */
public class Unregistered {
    public static final int objectID = 4604;
    public int x = 1;
}
