package jtest.alerts;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirName;
import com.quen.vantrel.alert.Alert;
import com.quen.vantrel.monitor.AlertFactory;

/** What Java reads of alerts, and the monitor's calls, for the C++ tests. */
public final class Views {
    private Views() {}

    private static String typed(Object o) {
        return o == null ? "null" : o.getClass().getSimpleName() + ":" + o;
    }

    /** Every getter of the view, in one line. */
    public static String describe(Alert a) {
        Object[] args = a.getArgs();
        StringBuilder as = new StringBuilder();
        if (args == null) {
            as.append("null");
        } else {
            as.append('[');
            for (int i = 0; i < args.length; i++) {
                if (i > 0) as.append(',');
                as.append(typed(args[i]));
            }
            as.append(']');
        }
        Acl acl = a.getAcl();
        DirName about = a.getCreatedAbout();
        DirName by = a.getCreatedBy();
        Attributes attrs = a.getAttributes();
        return "guid=" + a.getGuid() + " gen=" + a.getGeneration() + " event=" + a.isEvent()
                + " level=" + a.getLevel() + " code=" + a.getErrorCode() + " time="
                + a.getTime() + " id=" + a.getId() + " args=" + as + " exc="
                + a.getExceptionMesg() + " trace=" + a.getExceptionTrace() + " acl="
                + (acl == null ? "null" : acl.getEncodedAcl()) + " about=" + about + " by=" + by
                + " attrs=" + attrs;
    }

    /** The view over no alert, and a second close of a closed one. */
    public static String zero() {
        Alert a = new Alert(0, false);
        String d = describe(a);
        a.close();
        a.close();
        a.close(0);
        return d;
    }

    public static com.quen.vantrel.monitor.Alert create(String about, boolean event)
            throws Exception {
        DirName n = about == null ? null : DirName.createFromString(about);
        return event ? AlertFactory.createEvent(n) : AlertFactory.createAlert(n);
    }

    /** An update with a string, a null element and an int. */
    public static void update(com.quen.vantrel.monitor.Alert a, String id) {
        a.update(3, 17, id, new Attribute[] {new Attribute("92%"), null, new Attribute(7)});
    }

    /** setException with a throwable of this message, or none (noThrowable). */
    public static void exception(com.quen.vantrel.monitor.Alert a, String message,
            boolean noThrowable) {
        a.setException(noThrowable ? null : new RuntimeException(message));
    }

    public static void acl(com.quen.vantrel.monitor.Alert a, String text) {
        a.setAcl(text == null ? null : new Acl(text));
    }

    /** setAttributes with one string attribute of this name and value. */
    public static void attributes(com.quen.vantrel.monitor.Alert a, String name, String value) {
        Attributes s = new Attributes();
        s.setAttribute(name, new Attribute(value), 0);
        a.setAttributes(s);
    }

    public static void addAttribute(com.quen.vantrel.monitor.Alert a, String name,
            String value) {
        a.addAttribute(name, value == null ? null : new Attribute(value));
    }

    /** Every monitor call on an alert without a native one. */
    public static void zeroMonitor() {
        com.quen.vantrel.monitor.Alert a = new com.quen.vantrel.monitor.Alert(0);
        update(a, "x");
        exception(a, "boom", false);
        acl(a, "u`````A,everyone@builtin/g,Read");
        attributes(a, "k", "v");
        addAttribute(a, "k", "v");
        a.close();
    }
}
