package jtest.objsec;

/** A script class whose members try to hand a script what it must not reach. */
public class Probe implements Comparable<Probe>, Greeter {
    public static int objectID = 20201;

    public Class<?> type() {
        return getClass();
    }

    public Object[] reflection() throws Exception {
        return new Object[] {Probe.class, Probe.class.getMethod("type"), "kept"};
    }

    @Override
    public int compareTo(Probe other) {
        return 0;
    }

    public String describe(Object o) {
        return o == null ? "null" : o.getClass().getName();
    }
}
