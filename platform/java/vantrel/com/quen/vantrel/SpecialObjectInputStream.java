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
import java.util.Map;
import java.util.Set;

/**
 * Reads Java-serialized objects that came from a peer (a throwable raised on
 * the far side, an opaque Java value). The bytes are untrusted, so a filter
 * admits only throwables, stack-trace elements, strings, boxed values, the
 * two lists a throwable's own serial form uses, and arrays of these (object
 * arrays included, their elements checked one by one); and it bounds the
 * depth, the number of references and the bytes. Anything else fails the
 * read with an InvalidClassException.
 *
 * A second mode reads values that crossed the wire (opaque Java objects and
 * objects without an object id): it admits the record classes the caller
 * names, strings, boxed values, dates, the java.util collections and maps
 * (and the forms their serialization takes), and arrays of these.
 *
 * Classes are resolved through the product's class loader first, since the
 * native side reads on threads that have no Java caller to take one from.
 */
public class SpecialObjectInputStream extends ObjectInputStream {
    public static final long MAX_DEPTH = 20;
    public static final long MAX_REFERENCES = 10_000;
    public static final long MAX_BYTES = 1L << 20;

    /** Nesting bound of the values mode, the same as the native codec's. */
    public static final long MAX_VALUE_DEPTH = 64;

    private final Set<Class<?>> records;

    public SpecialObjectInputStream(ByteArrayInputStream in) throws IOException {
        super(checkedSize(in));
        records = null;
        setObjectInputFilter(SpecialObjectInputStream::check);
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
    }

    private ObjectInputFilter.Status checkValue(ObjectInputFilter.FilterInfo info) {
        if (info.depth() > MAX_VALUE_DEPTH || info.references() > MAX_REFERENCES
                || info.streamBytes() > MAX_BYTES || info.arrayLength() > MAX_BYTES) {
            return ObjectInputFilter.Status.REJECTED;
        }
        Class<?> c = info.serialClass();
        if (c == null) return ObjectInputFilter.Status.UNDECIDED;
        return allowedValue(c, records) ? ObjectInputFilter.Status.ALLOWED
                                        : ObjectInputFilter.Status.REJECTED;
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

    static ObjectInputFilter.Status check(ObjectInputFilter.FilterInfo info) {
        if (info.depth() > MAX_DEPTH || info.references() > MAX_REFERENCES
                || info.streamBytes() > MAX_BYTES) {
            return ObjectInputFilter.Status.REJECTED;
        }
        // No array can hold more elements than the bytes allowed: each takes one.
        if (info.arrayLength() > MAX_BYTES) return ObjectInputFilter.Status.REJECTED;
        Class<?> c = info.serialClass();
        if (c == null) return ObjectInputFilter.Status.UNDECIDED;
        return allowed(c) ? ObjectInputFilter.Status.ALLOWED : ObjectInputFilter.Status.REJECTED;
    }

    static boolean allowed(Class<?> c) {
        boolean array = c.isArray();
        while (c.isArray()) c = c.getComponentType();
        if (c.isPrimitive()) return false;
        // An object array (a list's storage among them) holds elements that
        // are checked one by one.
        if (array && c == Object.class) return true;
        if (Throwable.class.isAssignableFrom(c)) return true;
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
