package jtest.el;

/** Script classes registered by the expression-language natives' tests. */
public class Outer {
    public static int objectID = 20901;

    public static class Inner {
        public static int objectID = 20902;
    }

    public static class NoId {}
}
