package com.quen.vantrel.agent;

import com.quen.vantrel.AnyMap;
import com.quen.vantrel.Directory;
import com.quen.vantrel.Principal;
import com.quen.vantrel.alert.RuleSet;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Properties;

/**
 * The Java agent's door to its host: stored passwords, login checks, facts
 * about the host, rule-set notices, server statistics, readiness, shutdown
 * handlers and the configuration properties.
 */
public final class AgentHelper {
    private AgentHelper() {}

    /**
     * Starts the Java module of that name, called by the host on its start
     * thread. The name is a class name; the class's public static
     * start(String installRoot, Properties properties) runs the module.
     */
    public static void startModule(String name, String installRoot, Properties properties)
            throws Exception {
        if (name == null || name.isEmpty()) throw new IllegalArgumentException("no module name");
        Class<?> cls = Class.forName(name, true, AgentHelper.class.getClassLoader());
        Method start = cls.getMethod("start", String.class, Properties.class);
        if (!Modifier.isStatic(start.getModifiers())) {
            throw new NoSuchMethodException(name + ".start(String, Properties) is not static");
        }
        start.invoke(null, installRoot, properties);
    }

    public static native void setPassword(String key, String value);

    public static native String getPassword(String key);

    /** The groups of a valid login (empty for one of the host's own kind), else null. */
    public static native String[] validateLogin(String user, String password);

    public static native String[] getNativeGroups(String user);

    public static native String[] getLocalAuthServices();

    public static native String getServesDomain();

    public static native String getAuthenticates();

    public static native Principal loginServiceUser(String name);

    public static native Directory getServesDirectory();

    public static native void notifyRuleSetAddOrChange(RuleSet ruleSet, String[] agents);

    public static native void notifyRuleSetRemoved(String first, String second, String[] agents);

    public static native void registerRuleHelper(RuleHelper helper);

    public static native String getServerMode();

    public static native void setLastTick(long tick);

    public static native void addStatRow(int cls, int id, String label, Object[] values);

    public static native void startStatEntry();

    public static native void endStatEntry();

    public static native void setReady(boolean ready);

    public static native String getHostname();

    /** The handler runs when the host shuts down; the newest runs first. */
    public static native void addShutdownHandler(ShutdownHandler handler);

    public static native String decodePassword(String text);

    public static native String getVantrelProperty(String key);

    public static native void addVantrelPropertiesListener(VantrelPropertiesListener listener);

    public static native AnyMap getVantrelProperties();
}
