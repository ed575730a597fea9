package com.quen.vantrel.xpl;

import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/**
 * Calls and constructs Java objects by name for scripts. A public method or
 * constructor is chosen by its name and the count and types of the arguments
 * (a boxed value fits its primitive type, null fits any object type). A
 * failure of the called code propagates as the InvocationTargetException of
 * reflection, whose cause is what the code threw.
 */
public final class InvocationHelper {
    private InvocationHelper() {}

    /** Calls the member on the target; a Class target means a static method of it. */
    public static Object invoke(Object target, Object[] args, String name) throws Exception {
        if (target == null) throw new NullPointerException("no target for " + name);
        if (name == null) throw new NullPointerException("no member name");
        Object[] a = args == null ? new Object[0] : args;
        boolean isStatic = target instanceof Class;
        Class<?> cls = isStatic ? (Class<?>) target : target.getClass();
        for (Method m : cls.getMethods()) {
            if (!m.getName().equals(name) || Modifier.isStatic(m.getModifiers()) != isStatic) {
                continue;
            }
            if (fits(m, a)) return m.invoke(isStatic ? null : target, a);
        }
        throw new NoSuchMethodException(cls.getName() + "." + name + " taking " + a.length
                + " argument(s) of these types");
    }

    /**
     * A script's member call: only on a class that declares its own objectID,
     * only a public method declared by that class (not inherited), static only
     * when the target is a class and an instance method otherwise, and nothing
     * of Object or Class. Scripts
     * may come from a peer, so getClass(), Class.forName and the like must
     * stay out of their reach.
     */
    public static Object invokeForScript(Object target, Object[] args, String name)
            throws Exception {
        if (target == null) throw new NullPointerException("no target for " + name);
        if (name == null) throw new NullPointerException("no member name");
        Object[] a = args == null ? new Object[0] : args;
        boolean isStatic = target instanceof Class;
        Class<?> cls = isStatic ? (Class<?>) target : target.getClass();
        if (cls == Object.class || cls == Class.class || cls.isArray() || cls.isPrimitive()
                || !Modifier.isPublic(cls.getModifiers())) {
            throw new NoSuchMethodException(name + " cannot be called on " + cls.getName());
        }
        if (!declaresObjectId(cls)) {
            throw new NoSuchMethodException(cls.getName() + " is not a script class");
        }
        for (Method m : cls.getDeclaredMethods()) {
            int mod = m.getModifiers();
            if (!m.getName().equals(name) || !Modifier.isPublic(mod) || m.isSynthetic()
                    || Modifier.isStatic(mod) != isStatic || isObjectMember(m)) {
                continue;
            }
            if (fits(m, a)) return m.invoke(isStatic ? null : target, a);
        }
        throw new NoSuchMethodException(cls.getName() + "." + name + " taking " + a.length
                + " argument(s) of these types");
    }

    /** An override of a method of Object (equals, hashCode, clone...) stays an Object member. */
    private static boolean isObjectMember(Method m) {
        for (Method o : Object.class.getDeclaredMethods()) {
            if (o.getName().equals(m.getName())
                    && java.util.Arrays.equals(o.getParameterTypes(), m.getParameterTypes())) {
                return true;
            }
        }
        return false;
    }

    /** Whether the class itself declares the static int objectID of a script class. */
    private static boolean declaresObjectId(Class<?> cls) {
        try {
            java.lang.reflect.Field f = cls.getDeclaredField("objectID");
            return Modifier.isStatic(f.getModifiers()) && f.getType() == int.class;
        } catch (NoSuchFieldException e) {
            return false;
        }
    }

    /** A new object of the named class (dotted form). */
    public static Object construct(String className, Object[] args) throws Exception {
        if (className == null) throw new NullPointerException("no class name");
        Object[] a = args == null ? new Object[0] : args;
        Class<?> cls = Class.forName(className, true, InvocationHelper.class.getClassLoader());
        for (Constructor<?> c : cls.getConstructors()) {
            if (fits(c, a)) return c.newInstance(a);
        }
        throw new NoSuchMethodException(className + " has no public constructor taking "
                + a.length + " argument(s) of these types");
    }

    private static boolean fits(Executable e, Object[] args) {
        Class<?>[] types = e.getParameterTypes();
        if (types.length != args.length) return false;
        for (int i = 0; i < types.length; i++) {
            Class<?> t = types[i];
            Object v = args[i];
            if (v == null) {
                if (t.isPrimitive()) return false;
            } else if (!box(t).isInstance(v)) {
                return false;
            }
        }
        return true;
    }

    private static Class<?> box(Class<?> t) {
        if (!t.isPrimitive()) return t;
        if (t == int.class) return Integer.class;
        if (t == long.class) return Long.class;
        if (t == boolean.class) return Boolean.class;
        if (t == double.class) return Double.class;
        if (t == float.class) return Float.class;
        if (t == short.class) return Short.class;
        if (t == byte.class) return Byte.class;
        if (t == char.class) return Character.class;
        return Void.class;
    }
}
