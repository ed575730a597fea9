package jtest.objsec;

/** A public subclass of a package-private base: the compiler gives it public bridges. */
public class Hidden extends HiddenBase {
    public static int objectID = 20202;
}

class HiddenBase {
    public String inherited() {
        return "inherited";
    }
}
