import java.io.File;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * Prints every native method that the classes of the given jars declare, one
 * a line: the class in slash form, the name and the JNI signature. Used to
 * keep pending-natives.txt in step with the classes:
 *   java platform/java/tools/ListNatives.java <root>/bin/vantrel.jar <root>/bin/velagent.jar
 */
public class ListNatives {
    public static void main(String[] args) throws Exception {
        URL[] urls = new URL[args.length];
        for (int i = 0; i < args.length; i++) urls[i] = new File(args[i]).toURI().toURL();
        List<String> out = new ArrayList<>();
        try (URLClassLoader loader = new URLClassLoader(urls, null)) {
            for (String jar : args) {
                try (JarFile j = new JarFile(jar)) {
                    for (Enumeration<JarEntry> e = j.entries(); e.hasMoreElements();) {
                        String n = e.nextElement().getName();
                        if (!n.endsWith(".class")) continue;
                        String cls = n.substring(0, n.length() - 6);
                        Class<?> c = Class.forName(cls.replace('/', '.'), false, loader);
                        for (Method m : c.getDeclaredMethods()) {
                            if (Modifier.isNative(m.getModifiers())) {
                                out.add(cls + " " + m.getName() + " " + signature(m));
                            }
                        }
                    }
                }
            }
        }
        out.sort(null);
        for (String s : out) System.out.println(s);
    }

    static String signature(Method m) {
        StringBuilder b = new StringBuilder("(");
        for (Class<?> p : m.getParameterTypes()) b.append(descriptor(p));
        return b.append(')').append(descriptor(m.getReturnType())).toString();
    }

    static String descriptor(Class<?> c) {
        if (c.isArray()) return "[" + descriptor(c.getComponentType());
        if (c == void.class) return "V";
        if (c == int.class) return "I";
        if (c == long.class) return "J";
        if (c == boolean.class) return "Z";
        if (c == float.class) return "F";
        if (c == double.class) return "D";
        if (c == byte.class) return "B";
        if (c == char.class) return "C";
        if (c == short.class) return "S";
        return "L" + c.getName().replace('.', '/') + ";";
    }
}
