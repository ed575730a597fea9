package jtest.objects;

import com.quen.vantrel.DirectoryException;
import com.quen.vantrel.xpl.CAnyArray;
import com.quen.vantrel.xpl.CAnyMap;
import java.util.Date;

/** A script class whose members tell, from the Java side, what a script handed them. */
public class Probe {
    public static int objectID = 20103;

    private final String name;

    public Probe() {
        this("p");
    }

    public Probe(String name) {
        this.name = name;
    }

    /** Each argument as its Java kind and text. */
    public String kinds(Object a, Object b, Object c, Object d, Object e, Object f, Object g,
            Object h) {
        StringBuilder s = new StringBuilder();
        for (Object o : new Object[] {a, b, c, d, e, f, g, h}) {
            if (s.length() > 0) s.append(' ');
            s.append(kind(o));
        }
        return s.toString();
    }

    private String kind(Object o) {
        if (o == null) return "null";
        if (o == this) return "this";
        if (o instanceof CAnyMap) return "CAnyMap:" + ((CAnyMap) o).toJSON().replace(" ", "");
        if (o instanceof CAnyArray) return "CAnyArray:" + ((CAnyArray) o).size();
        if (o instanceof Date) return "Date";
        if (o instanceof Probe) return "Probe:" + ((Probe) o).name;
        return o.getClass().getSimpleName() + ":" + o;
    }

    public int count() {
        return 0;
    }

    public int count(Object a) {
        return 1;
    }

    public Object echo(Object o) {
        return o;
    }

    public Probe other(String name) {
        return new Probe(name);
    }

    public String name() {
        return name;
    }

    // Overrides of Object's members: still out of a script's reach.
    @Override
    public boolean equals(Object o) {
        return o == this;
    }

    @Override
    public int hashCode() {
        return 1;
    }

    @Override
    public Probe clone() {
        return new Probe(name);
    }

    @Override
    public String toString() {
        return "Probe " + name;
    }

    public String toJSON() {
        return "probe " + name;
    }

    public Object[] three() {
        return new Object[] {1, "a", null};
    }

    /** An array holding itself: a script must get no value from it, not a crash. */
    public Object[] loop() {
        Object[] a = new Object[1];
        a[0] = a;
        return a;
    }

    public CAnyMap closedMap() {
        CAnyMap m = new CAnyMap();
        m.setAttribute("a", 1, 0);
        m.close();
        return m;
    }

    public void fail(int code) throws DirectoryException {
        throw new DirectoryException(code, "refused");
    }

    public void failWrapped(int code) {
        throw new IllegalStateException("wrapped", new DirectoryException(code, "refused"));
    }

    public void failOther() {
        throw new UnsupportedOperationException("not a directory failure");
    }

    /** A run started from inside a running script, on its thread: its error message. */
    public String nested() {
        return Scripts.message("console.print(1);");
    }

    public static int twice(int v) {
        return 2 * v;
    }

    /** Known to scripts by its short name, so a script can call its static methods. */
    public static class Tools {
        public static int objectID = 20104;

        public static int twice(int v) {
            return 2 * v;
        }
    }
}
