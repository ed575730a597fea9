package jtest.spi;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.util.ArrayList;
import java.util.List;

/** A logger that keeps the first argument of every call, as "method:text". */
public class RecordingLog implements InvocationHandler {
    private final List<String> lines = new ArrayList<>();

    @Override
    public synchronized Object invoke(Object proxy, Method m, Object[] args) {
        if (m.getDeclaringClass() == Object.class) {
            if (m.getName().equals("hashCode")) return System.identityHashCode(proxy);
            if (m.getName().equals("equals")) return proxy == args[0];
            return "RecordingLog";
        }
        if (args != null && args.length > 0) lines.add(m.getName() + ":" + args[0]);
        return m.getReturnType() == boolean.class ? Boolean.TRUE : null;
    }

    public Object proxy() throws ClassNotFoundException {
        Class<?> log = Class.forName("org.apache.commons.logging.Log");
        return Proxy.newProxyInstance(log.getClassLoader(), new Class<?>[] {log}, this);
    }

    public synchronized String all() {
        return String.join("\n", lines);
    }
}
