package jtest.bridge;

// A Java class with the first script type id of the Java range.
public class FirstId {
    public static int objectID = 20000;
}
