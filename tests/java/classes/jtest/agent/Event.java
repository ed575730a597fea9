package jtest.agent;

import com.quen.vantrel.Principal;
import com.quen.vantrel.VelEvent;

/** A host event with the fields the native record requires (1 to 8), field for field. */
public class Event extends VelEvent {
    public static final int objectID = 4987;
    public String domain;
    public String guid;
    public String cls;
    public String asset;
    public String workflowName;
    public String triggerName;
    public Principal principal;
    public Prompt variables;

    public Event() {}

    public Event(String domain, String guid, String cls) {
        this.domain = domain;
        this.guid = guid;
        this.cls = cls;
    }
}
