package jtest.objects;

/** A base whose public method a script must not reach through a subclass. */
public class GadgetBase {
    public int baseOnly() {
        return 1;
    }
}
