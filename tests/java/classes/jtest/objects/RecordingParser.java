package jtest.objects;

import com.quen.vantrel.Principal;
import java.util.ArrayList;
import java.util.List;

/** Stands in for the dispatcher of member calls: records what each call handed it. */
public final class RecordingParser {
    private static final List<String> calls = new ArrayList<>();

    private RecordingParser() {}

    public static Object callHelper(Object target, Principal principal, String member,
            Object[] args) {
        StringBuilder s = new StringBuilder();
        if (target instanceof Class) {
            s.append("class ").append(((Class<?>) target).getSimpleName());
        } else {
            s.append(target == null ? "null" : target.getClass().getSimpleName());
        }
        s.append(" principal ").append(principal == null ? "none" : principal.getSessionId());
        s.append(' ').append(member).append(" [");
        if (args == null) {
            s.append("no array");
        } else {
            for (int i = 0; i < args.length; i++) {
                if (i > 0) s.append(", ");
                Object a = args[i];
                s.append(a == null ? "null" : a.getClass().getSimpleName() + ":" + a);
            }
        }
        calls.add(s.append(']').toString());
        return calls.size();
    }

    /** The calls recorded since the previous take, one a line. */
    public static String take() {
        String out = String.join("\n", calls);
        calls.clear();
        return out;
    }
}
