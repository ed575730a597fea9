package jtest.leaks;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.ObjectOutputStream;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/** Serialized values as a hostile peer would send them, and fair ones. */
public class Hostile {
    static byte[] bytes(Object o) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(b)) {
            out.writeObject(o);
        }
        return b.toByteArray();
    }

    /**
     * Sets nested `levels` deep whose members are shared, two per level:
     * reading it hashes every path, 2^levels of them, in a couple of KB.
     */
    public static byte[] nestedSets(int levels) throws IOException {
        Set<Object> root = new HashSet<>();
        Set<Object> a = root;
        Set<Object> b = new HashSet<>();
        for (int i = 0; i < levels; i++) {
            Set<Object> t1 = new HashSet<>();
            Set<Object> t2 = new HashSet<>();
            t1.add("x");
            a.add(t1);
            a.add(t2);
            b.add(t1);
            b.add(t2);
            a = t1;
            b = t2;
        }
        return bytes(root);
    }

    /** Three levels of `width` sets, each holding every set of the next level. */
    public static byte[] wideSets(int width) throws IOException {
        List<Set<Object>> below = new ArrayList<>();
        for (int level = 0; level < 3; level++) {
            List<Set<Object>> here = new ArrayList<>();
            for (int i = 0; i < width; i++) {
                Set<Object> s = new HashSet<>(below);
                s.add(Integer.valueOf(level * 100 + i));
                here.add(s);
            }
            below = here;
        }
        return bytes(new HashSet<Object>(below));
    }

    /** Lists nested `levels` deep, nothing hashed. */
    public static byte[] nestedLists(int levels) throws IOException {
        List<Object> root = new ArrayList<>();
        List<Object> at = root;
        for (int i = 1; i < levels; i++) {
            List<Object> next = new ArrayList<>();
            at.add(next);
            at = next;
        }
        at.add("leaf");
        return bytes(root);
    }

    /** A list of `n` numbers. */
    public static byte[] longList(int n) throws IOException {
        List<Object> l = new ArrayList<>();
        for (int i = 0; i < n; i++) l.add(Integer.valueOf(i));
        return bytes(l);
    }

    /** A map of maps, as a configuration record may be. */
    public static byte[] mapOfMaps() throws IOException {
        Map<String, Object> outer = new HashMap<>();
        for (int i = 0; i < 3; i++) {
            Map<String, Object> inner = new HashMap<>();
            inner.put("k" + i, Integer.valueOf(i));
            outer.put("m" + i, inner);
        }
        return bytes(outer);
    }

    /** A throwable on the class path that is neither the product's nor the platform's. */
    public static byte[] foreignThrowable() throws IOException {
        return bytes(new org.apache.commons.logging.LogConfigurationException("foreign"));
    }

    public static byte[] platformThrowable() throws IOException {
        return bytes(new IllegalStateException("bad state"));
    }

    /**
     * One hash set whose single member is a list six deep, each level
     * holding `width` references to the one list below: hashing the member
     * visits width^6 elements, though no set sits inside another.
     */
    public static byte[] sharedLists(int width) throws IOException {
        final int levels = 6;
        Set<Object> root = new HashSet<>();
        List<Object> top = new ArrayList<>();
        // In the set before it is filled: writing the set hashes nothing.
        root.add(top);
        List<Object> below = new ArrayList<>();
        below.add("x");
        for (int level = 1; level < levels; level++) {
            List<Object> here = new ArrayList<>();
            for (int i = 0; i < width; i++) here.add(below);
            below = here;
        }
        for (int i = 0; i < width; i++) top.add(below);
        return bytes(root);
    }
}
