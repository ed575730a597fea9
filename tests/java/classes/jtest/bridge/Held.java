package jtest.bridge;

// A Java object a script may hold: its class declares a script type id.
public class Held {
    public static int objectID = 20001;

    public final String name;

    public Held(String name) {
        this.name = name;
    }
}
