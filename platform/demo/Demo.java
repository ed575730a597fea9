package demo;

import com.quen.vantrel.DirName;
import com.quen.vantrel.Vantrel;
import com.quen.vantrel.agent.AgentHelper;
import com.quen.vantrel.agent.LogHelper;
import com.quen.vantrel.agent.ShutdownHandler;
import java.util.Properties;

/**
 * The demo the host runs: it is started as a Java module (start) and then run
 * as the main class (main), inside the host process, in the virtual machine
 * that the module created. It calls the module's natives and prints what each
 * one gave. A native that the module does not register yet throws
 * UnsatisfiedLinkError; the demo says so and goes on.
 */
public final class Demo {
    private Demo() {}

    /** One call of the module, printed as "label: result". */
    interface Call {
        Object run() throws Exception;
    }

    static void show(String label, Call call) {
        String result;
        try {
            Object value = call.run();
            result = value == null ? "(null)" : value.toString();
        } catch (UnsatisfiedLinkError e) {
            result = "(native not registered yet)";
        } catch (Exception e) {
            result = "threw " + e;
        }
        System.out.println("  " + label + ": " + result);
    }

    /** The Java module start: the host calls it through AgentHelper.startModule. */
    public static void start(String installRoot, Properties properties) {
        System.out.println("demo module started, installation root " + installRoot);
        if (properties != null) {
            for (String key : new java.util.TreeSet<>(properties.stringPropertyNames())) {
                System.out.println("  configuration property " + key + ": "
                        + properties.getProperty(key));
            }
        }
    }

    public static void main(String[] args) {
        System.out.println("demo: running in the host's virtual machine");

        System.out.println("what the module set up for the virtual machine:");
        show("served domain (-Dquen.serves)", () -> System.getProperty("quen.serves"));
        show("asset (-Dquen.assetName)", () -> System.getProperty("quen.assetName"));
        show("DH megabytes (-Dvantrel.dh)", () -> System.getProperty("vantrel.dh"));
        show("from lib/boot", () -> System.getProperty("vantrel.demo.greeting"));
        show("from java.options", () -> System.getProperty("vantrel.demo.options"));
        show("maximum heap (MiB)", () -> Runtime.getRuntime().maxMemory() >> 20);
        show("collector", () -> java.lang.management.ManagementFactory
                .getGarbageCollectorMXBeans().get(0).getName());

        System.out.println("natives of the module:");
        show("Vantrel.getInstallPath", () -> Vantrel.getInstallPath(null));
        show("AgentHelper.getServesDomain", AgentHelper::getServesDomain);
        show("AgentHelper.getServerMode", AgentHelper::getServerMode);
        show("AgentHelper.getHostname", AgentHelper::getHostname);
        show("DirName.createFromString", () -> DirName.createFromString("//acme/Asset:name=web-01"));
        show("LogHelper.addLog", () -> {
            LogHelper.addLog("demo: a line for the host's task log");
            return "sent";
        });
        show("AgentHelper.addShutdownHandler", () -> {
            AgentHelper.addShutdownHandler(new ShutdownHandler() {
                @Override
                public void shutdown() {
                    System.out.println("demo: shutdown handler ran");
                }
            });
            return "added";
        });

        System.out.println("demo: done");
    }
}
