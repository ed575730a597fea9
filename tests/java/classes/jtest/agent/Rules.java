package jtest.agent;

import com.quen.vantrel.alert.RuleSet;
import java.util.ArrayList;

/** A rule set with the fields of the native record, field for field, and no rules. */
public class Rules extends RuleSet {
    public static final int objectID = 2605;
    public static final int container_field_4_objectID = 2606;
    public static final int container_field_5_objectID = 2607;
    public String groupCls;
    public String groupId;
    public int level;
    public ArrayList<Object> rules = new ArrayList<>();
    public ArrayList<Object> assets = new ArrayList<>();
    public long lastUpdate;
    public boolean flag;

    public Rules() {}

    public Rules(String groupCls, String groupId) {
        this.groupCls = groupCls;
        this.groupId = groupId;
    }
}
