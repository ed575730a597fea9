package com.quen.vantrel;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InvalidClassException;
import java.io.ObjectInputFilter;
import java.io.ObjectInputStream;
import java.io.ObjectStreamClass;
import java.util.Collection;
import java.util.Date;
import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.Map;
import java.util.Set;

/**
 * Reads Java-serialized objects that came from a peer (a throwable raised on
 * the far side, an opaque Java value). The bytes are untrusted, so a filter
 * admits only the product's and the platform's own throwables, stack-trace
 * elements, strings, boxed values, the two lists a throwable's own serial
 * form uses, and arrays of these (object arrays included, their elements
 * checked one by one); and it bounds the depth, the number of references
 * and the bytes. Anything else fails the read with an InvalidClassException,
 * and getRefusal() says what was refused and why.
 *
 * A second mode reads values that crossed the wire (opaque Java objects and
 * objects without an object id): it admits the record classes the caller
 * names, strings, boxed values, dates, the java.util collections and maps
 * (and the forms their serialization takes), and arrays of these, nested at
 * most MAX_VALUE_DEPTH deep, with at most MAX_NESTED_HASHED hash-keyed
 * collections inside others.
 *
 * Classes are resolved through the product's class loader first, since the
 * native side reads on threads that have no Java caller to take one from.
 */
public class SpecialObjectInputStream extends ObjectInputStream {
    // The bounds of reading a peer's bytes, all in one place. The bytes are
    // untrusted and are read on threads other deliveries share (the exec-dir
    // thread of a server, the helper thread of a client), so the work of a
    // read must be bounded as well as its size.

    /** Nesting of a throwable's parts (its causes and suppressed ones). */
    public static final long MAX_DEPTH = 20;
    /** Objects and back-references of one read: each costs a step. */
    public static final long MAX_REFERENCES = 10_000;
    /** Bytes of one read; no array may hold more elements than this either. */
    public static final long MAX_BYTES = 1L << 20;
    /**
     * Nesting of a value's collections, maps, arrays and records. Reading a
     * hash-keyed collection hashes its keys, and a key that is a collection
     * hashes all it holds, so work may double with each level while the
     * bytes grow by a few: nesting is kept small.
     */
    public static final long MAX_VALUE_DEPTH = 8;
    /**
     * Hash-keyed collections (HashMap, HashSet, Hashtable and their linked
     * forms) read while another is still open, per value. Nested sets that
     * share their members make the hashing of the outer keys exponential in
     * their number; a map of maps stays possible within this.
     */
    public static final long MAX_NESTED_HASHED = 16;
    /**
     * Paths from one collection or map down through those it holds: what
     * hashing it visits. A value without shared parts has no more paths
     * than objects; a few lists that each hold the one below many times
     * make them exponential in a few hundred bytes, and one hash-keyed
     * collection that holds such a list hashes them all.
     */
    public static final long MAX_PATHS = MAX_REFERENCES;

    private final Set<Class<?>> records;
    // The depths of the hash-keyed collections still open, innermost last,
    // and how many were opened inside another; values mode only.
    private final long[] openHashed = new long[(int) MAX_VALUE_DEPTH + 2];
    private int openCount = 0;
    private long nestedHashed = 0;
    // The paths of every collection and map read so far; values mode only.
    private final IdentityHashMap<Object, Long> paths = new IdentityHashMap<>();
    // Why the filter refused the read, for the caller's message; null when
    // it did not.
    private volatile String refusal;

    public SpecialObjectInputStream(ByteArrayInputStream in) throws IOException {
        super(checkedSize(in));
        records = null;
        setObjectInputFilter(this::checkThrowable);
    }

    /** The values mode, admitting also exactly the given record classes. */
    public SpecialObjectInputStream(ByteArrayInputStream in, Class<?>[] recordClasses)
            throws IOException {
        super(checkedSize(in));
        Set<Class<?>> r = new HashSet<>();
        if (recordClasses != null) {
            for (Class<?> c : recordClasses) {
                if (c != null) r.add(c);
            }
        }
        records = r;
        setObjectInputFilter(this::checkValue);
        enableResolveObject(true);
    }

    // Each object is resolved once read whole, before the collection that
    // holds it may hash it; a back-reference reaches one resolved earlier.
    // So no collection whose paths are over the bound is ever hashed.
    @Override
    protected Object resolveObject(Object o) throws IOException {
        if (records == null || !(o instanceof Collection || o instanceof Map)) return o;
        long n = 1;
        if (o instanceof Map) {
            for (Map.Entry<?, ?> e : ((Map<?, ?>) o).entrySet()) {
                n += pathsOf(e.getKey()) + pathsOf(e.getValue());
                if (n > MAX_PATHS) break;
            }
        } else {
            for (Object e : (Collection<?>) o) {
                n += pathsOf(e);
                if (n > MAX_PATHS) break;
            }
        }
        if (n > MAX_PATHS) {
            refuse("peer value refused: more than " + MAX_PATHS
                    + " paths through shared collections (hashing it is bounded)");
            throw new InvalidClassException(refusal);
        }
        paths.put(o, n);
        return o;
    }

    private long pathsOf(Object o) {
        Long n = o == null ? null : paths.get(o);
        return n == null ? 1 : n;
    }

    /** Why the last read was refused (what and which bound), or null. */
    public String getRefusal() {
        return refusal;
    }

    private ObjectInputFilter.Status refuse(String why) {
        if (refusal == null) refusal = why;
        return ObjectInputFilter.Status.REJECTED;
    }

    private ObjectInputFilter.Status bounds(ObjectInputFilter.FilterInfo info, long maxDepth) {
        if (info.depth() > maxDepth) {
            return refuse("peer value refused: nested deeper than " + maxDepth
                    + " levels (decoding work is bounded)");
        }
        if (info.references() > MAX_REFERENCES) {
            return refuse("peer value refused: more than " + MAX_REFERENCES
                    + " objects, elements or references (decoding work is bounded)");
        }
        if (info.streamBytes() > MAX_BYTES || info.arrayLength() > MAX_BYTES) {
            return refuse("peer value refused: larger than " + MAX_BYTES + " bytes");
        }
        return null;
    }

    private ObjectInputFilter.Status checkValue(ObjectInputFilter.FilterInfo info) {
        ObjectInputFilter.Status b = bounds(info, MAX_VALUE_DEPTH);
        if (b != null) return b;
        long depth = info.depth();
        // A call at some depth means every collection opened at that depth
        // or deeper has ended.
        while (openCount > 0 && openHashed[openCount - 1] >= depth) openCount--;
        Class<?> c = info.serialClass();
        if (c == null) return ObjectInputFilter.Status.UNDECIDED;
        // Every hash-keyed collection checks its table as an array of
        // entries while it reads, once per instance, at its own depth.
        if (c == Map.Entry[].class) {
            if (openCount > 0 && ++nestedHashed > MAX_NESTED_HASHED) {
                return refuse("peer value refused: more than " + MAX_NESTED_HASHED
                        + " hash-keyed collections inside others (their keys' hashing is bounded)");
            }
            if (openCount < openHashed.length) openHashed[openCount++] = depth;
            return ObjectInputFilter.Status.ALLOWED;
        }
        if (allowedValue(c, records)) return ObjectInputFilter.Status.ALLOWED;
        return refuse("peer value refused: class " + c.getName() + " is not one a value may hold");
    }

    static boolean allowedValue(Class<?> c, Set<Class<?>> records) {
        while (c.isArray()) c = c.getComponentType();
        // Arrays of primitives, and object arrays whose elements are checked one by one.
        if (c.isPrimitive() || c == Object.class) return true;
        if (records.contains(c)) return true;
        if (c == String.class || c == Date.class) return true;
        // A map's reader checks the size of its table as an array of entries.
        if (c == Map.Entry.class) return true;
        if (c == Boolean.class || c == Character.class || c == Number.class || c == Byte.class
                || c == Short.class || c == Integer.class || c == Long.class || c == Float.class
                || c == Double.class) {
            return true;
        }
        // The collections and maps of java.util itself (not its sub-packages),
        // their wrappers and views among them, and the proxy that the
        // immutable ones are written as.
        String name = c.getName();
        if (!name.startsWith("java.util.") || name.indexOf('.', "java.util.".length()) >= 0) {
            return false;
        }
        if (name.equals("java.util.CollSer")) return true;
        return Collection.class.isAssignableFrom(c) || Map.class.isAssignableFrom(c);
    }

    // The filter sees the bytes read only at its checks, which a long string
    // passes between; the whole input is bounded here instead.
    private static ByteArrayInputStream checkedSize(ByteArrayInputStream in) throws IOException {
        if (in != null && in.available() > MAX_BYTES) {
            throw new InvalidClassException("serialized object larger than " + MAX_BYTES + " bytes");
        }
        return in;
    }

    private ObjectInputFilter.Status checkThrowable(ObjectInputFilter.FilterInfo info) {
        ObjectInputFilter.Status b = bounds(info, MAX_DEPTH);
        if (b != null) return b;
        Class<?> c = info.serialClass();
        if (c == null) return ObjectInputFilter.Status.UNDECIDED;
        if (allowed(c)) return ObjectInputFilter.Status.ALLOWED;
        return refuse("peer exception refused: class " + c.getName()
                + " is neither the product's nor the platform's own");
    }

    static boolean allowed(Class<?> c) {
        boolean array = c.isArray();
        while (c.isArray()) c = c.getComponentType();
        if (c.isPrimitive()) return false;
        // An object array (a list's storage among them) holds elements that
        // are checked one by one.
        if (array && c == Object.class) return true;
        // Only the product's exceptions and the platform's own: any other
        // throwable on the class path would run its own reading code.
        if (Throwable.class.isAssignableFrom(c)) return isProducts(c) || isPlatforms(c);
        if (c == StackTraceElement.class || c == String.class) return true;
        // Boxed values, and Number, the serializable base of the numeric ones.
        if (c == Boolean.class || c == Character.class || c == Number.class || c == Byte.class
                || c == Short.class || c == Integer.class || c == Long.class || c == Float.class
                || c == Double.class) {
            return true;
        }
        // A throwable writes its suppressed exceptions as one of these; their
        // elements pass this filter one by one.
        String name = c.getName();
        return name.equals("java.util.ArrayList") || name.equals("java.util.Collections$EmptyList");
    }

    // A class of the product's own packages, loaded with this reader's classes.
    private static boolean isProducts(Class<?> c) {
        return c.getName().startsWith("com.quen.vantrel.")
                && c.getClassLoader() == SpecialObjectInputStream.class.getClassLoader();
    }

    // A class of the platform itself: loaded by the boot or the platform loader.
    private static boolean isPlatforms(Class<?> c) {
        ClassLoader l = c.getClassLoader();
        return l == null || l == ClassLoader.getPlatformClassLoader();
    }

    @Override
    protected Class<?> resolveClass(ObjectStreamClass desc)
            throws IOException, ClassNotFoundException {
        // A registered record class may live in a loader of its own.
        if (records != null) {
            for (Class<?> c : records) {
                if (c.getName().equals(desc.getName())) return c;
            }
        }
        ClassLoader own = SpecialObjectInputStream.class.getClassLoader();
        if (own != null) {
            try {
                return Class.forName(desc.getName(), false, own);
            } catch (ClassNotFoundException e) {
                // not one of ours: the default lookup below decides
            }
        }
        return super.resolveClass(desc);
    }

    @Override
    protected Class<?> resolveProxyClass(String[] interfaces) throws IOException {
        throw new InvalidClassException("proxy classes are not accepted");
    }
}
