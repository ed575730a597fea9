package com.quen.vantrel;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InvalidClassException;
import java.io.ObjectInputFilter;
import java.io.ObjectInputStream;
import java.io.ObjectStreamClass;

/**
 * Reads Java-serialized objects that came from a peer (a throwable raised on
 * the far side, an opaque Java value). The bytes are untrusted, so a filter
 * admits only throwables, stack-trace elements, strings, boxed values, the
 * two lists a throwable's own serial form uses, and arrays of these (object
 * arrays included, their elements checked one by one); and it bounds the
 * depth, the number of references and the bytes. Anything else fails the
 * read with an InvalidClassException.
 *
 * Classes are resolved through the product's class loader first, since the
 * native side reads on threads that have no Java caller to take one from.
 */
public class SpecialObjectInputStream extends ObjectInputStream {
    public static final long MAX_DEPTH = 20;
    public static final long MAX_REFERENCES = 10_000;
    public static final long MAX_BYTES = 1L << 20;

    public SpecialObjectInputStream(ByteArrayInputStream in) throws IOException {
        super(checkedSize(in));
        setObjectInputFilter(SpecialObjectInputStream::check);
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
