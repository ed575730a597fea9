package jtest.objsec;

/** A class whose objectID is that of a native object (a record class). */
public class LowId {
    public static int objectID = 1001;

    public int size() {
        return 1;
    }
}
