package jtest.agent;

import com.quen.vantrel.AssetData;
import com.quen.vantrel.AssetMapper;
import com.quen.vantrel.EndpointData;
import com.quen.vantrel.VelEvent;
import com.quen.vantrel.agent.CiUpdateListener;
import com.quen.vantrel.agent.IdentifyHelper;
import com.quen.vantrel.agent.RuleHelper;
import com.quen.vantrel.agent.ShutdownHandler;
import com.quen.vantrel.agent.VantrelPropertiesListener;
import com.quen.vantrel.agent.VelEventListener;
import com.quen.vantrel.alert.RuleSet;
import com.quen.vantrel.ci.CiUpdate;

/**
 * Every listener, helper and mapper the agent natives call, in one: it records
 * each call as "what:detail@thread;" (thread "helper" for a native thread of
 * the runtime that the bridge attached, the Java helper thread among them;
 * "other" for any other, such as the test's own) and answers from what the
 * test set.
 */
public class Recorder implements VelEventListener, CiUpdateListener, VantrelPropertiesListener,
        ShutdownHandler, RuleHelper, AssetMapper, IdentifyHelper {
    private final StringBuilder seen = new StringBuilder();
    private int count;
    private final String name;
    /** What getRules answers. */
    public RuleSet[] rules;
    /**
     * "throw": the helper and the mapper throw; "null": they answer null;
     * "bare": the mapper answers a record that does not convert.
     */
    public String mode = "";

    public Recorder() {
        this("");
    }

    public Recorder(String name) {
        this.name = name;
    }

    private synchronized void add(String what) {
        String t = Thread.currentThread().getName().startsWith("DaemonThread-") ? "helper" : "other";
        seen.append(what).append('@').append(t).append(';');
        count++;
        notifyAll();
    }

    /** Waits up to ms for n calls; what was recorded. */
    public synchronized String await(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (count < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) break;
            wait(left);
        }
        return seen.toString();
    }

    @Override
    public void handleEvent(VelEvent event) {
        add("event:" + (event instanceof Event ? ((Event) event).guid + "#"
                + System.identityHashCode(event) : String.valueOf(event)));
    }

    @Override
    public void handleEvent(CiUpdate update) {
        add("ci:" + (update == null ? "null" : update.getClass().getSimpleName()));
    }

    @Override
    public void propertiesChanged() {
        add("properties");
    }

    @Override
    public void shutdown() {
        add("shutdown:" + name);
    }

    @Override
    public RuleSet[] getRules(String assetId) {
        add("rules:" + assetId);
        if (mode.equals("throw")) throw new IllegalStateException("no rules");
        return rules;
    }

    @Override
    public AssetData getAsset(String id) {
        add("asset:" + id);
        if (mode.equals("throw")) throw new IllegalStateException("no asset");
        if (mode.equals("null")) return null;
        // A bare record lacks the fields the native one requires.
        return mode.equals("bare") ? new AssetData() : new Machine(id, 4711);
    }

    @Override
    public EndpointData getEndpoint(String id) {
        add("endpoint:" + id);
        return mode.equals("null") ? null : new EndpointData();
    }

    @Override
    public boolean isValidAgentByKey(String key) {
        add("key:" + key);
        if (mode.equals("throw")) throw new IllegalStateException("no key check");
        return key.equals("good");
    }

    @Override
    public int identify(int code, String s1, String s2, String s3, String s4, String s5,
            String s6, String s7, String s8, String s9) {
        StringBuilder b = new StringBuilder("identify:").append(code);
        for (String t : new String[] {s1, s2, s3, s4, s5, s6, s7, s8, s9}) b.append(',').append(t);
        add(b.toString());
        return code + 1;
    }
}
