package jtest.bridge;

// A Java class whose script type id is one native types use.
public class LowId {
    public static int objectID = 1001;
}
