package com.quen.vantrel.diag;

import java.io.PrintStream;
import java.util.Map;

/** Diagnostics that the host asks for. */
public final class DiagHelper {
    private DiagHelper() {}

    /** Writes every live Java thread and its stack to standard error. */
    public static void dumpAllThreads() {
        PrintStream out = System.err;
        Map<Thread, StackTraceElement[]> all = Thread.getAllStackTraces();
        out.println("Java threads: " + all.size());
        for (Map.Entry<Thread, StackTraceElement[]> e : all.entrySet()) {
            Thread t = e.getKey();
            out.println("\"" + t.getName() + "\"" + (t.isDaemon() ? " daemon" : "")
                    + " state=" + t.getState());
            for (StackTraceElement s : e.getValue()) out.println("    at " + s);
            out.println();
        }
        out.flush();
    }
}
