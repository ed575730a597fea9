package jtest.values;

/** A record: an int, a transient int and a text; the transient one takes no number. */
public class Rec {
    public static final int objectID = 4600;
    public static int notEncoded = 5;
    public int a;
    public transient int t = 9;
    public String s;
    public final int fixed = 1;

    public Rec() {}

    public Rec(int a, String s) {
        this.a = a;
        this.s = s;
    }

    @Override
    public String toString() {
        return "Rec(" + a + "," + t + "," + s + ")";
    }
}
