package jtest.objsec;

/** A script class whose toJSON answers no text. */
public class Plain {
    public static int objectID = 20203;

    public int toJSON() {
        return 42;
    }

    public static int twice(int v) {
        return 2 * v;
    }

    public void fail() {
        throw new IllegalStateException("no");
    }
}
