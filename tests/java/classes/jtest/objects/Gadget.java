package jtest.objects;

import com.quen.vantrel.DirectoryException;
import java.util.ArrayList;
import java.util.List;

/** A script class: what a script may and may not call on it. */
public class Gadget extends GadgetBase {
    public static int objectID = 20101;

    private final List<String> items = new ArrayList<>();

    public Gadget() {
        items.add("a");
        items.add("b");
        items.add("c");
    }

    public int size() {
        return items.size();
    }

    public String join(String sep, Integer times) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < times; i++) b.append(String.join(sep, items));
        return b.toString();
    }

    public String toJSON() {
        return "{\"size\":" + items.size() + "}";
    }

    public static int twice(int v) {
        return 2 * v;
    }

    public void fail(int code) throws DirectoryException {
        throw new DirectoryException(code, "refused");
    }

    public void failWrapped(int code) {
        throw new IllegalStateException("wrapped", new DirectoryException(code, "refused"));
    }

    public void failOther() {
        throw new IllegalStateException("not a directory failure");
    }

    private int hidden() {
        return 7;
    }

    int packageOnly() {
        return hidden();
    }
}
