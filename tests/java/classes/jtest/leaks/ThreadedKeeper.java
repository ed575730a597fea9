package jtest.leaks;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.DirectoryObject;
import com.quen.vantrel.DirectorySPI;
import com.quen.vantrel.Principal;
import com.quen.vantrel.SearchHelper;
import com.quen.vantrel.xpl.Parser;
import java.util.concurrent.CountDownLatch;

/**
 * A provider whose execute hands the principal it was given to another
 * thread, which starts a script under it, and returns while the script still
 * runs: the script's later member calls come after the bridge has ended the
 * call's principal.
 */
public class ThreadedKeeper implements DirectorySPI {
    static final CountDownLatch kept = new CountDownLatch(1);
    static final CountDownLatch started = new CountDownLatch(1);
    static final CountDownLatch returned = new CountDownLatch(1);
    private static volatile Principal principal;

    /** The script's member: its second call waits for the provider call to have returned. */
    public static class Pacer {
        public static int objectID = 20172;
        private int n;

        public int next() throws InterruptedException {
            if (++n == 1) started.countDown();
            if (n == 2) returned.await();
            return n;
        }
    }

    public Object execute(Principal p, DirectoryObject o, String operation, Object[] args) {
        principal = p;
        kept.countDown();
        try {
            started.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return Integer.valueOf(1);
    }

    /** On the other thread: waits for a call's principal, then runs the script under it. */
    public static String runScript() throws InterruptedException {
        kept.await();
        new Parser(null, null, null).registerPrototype(Pacer.class);
        String code = "let i = 0; while (i < 5) { c.next(); i = i + 1; } console.print(i);";
        try {
            return ScriptLoops.runUnder(principal, code, new Pacer());
        } finally {
            // A script that never called its member must not hold the call.
            started.countDown();
        }
    }

    /** Lets the script go on past its second member call. */
    public static void callReturned() {
        returned.countDown();
    }

    public DirectoryObject resolve(Principal p, DirectoryObject parent, DirNameEntry c) {
        return null;
    }

    public void search(Principal p, SearchHelper h, DirectoryObject o, DirNameEntry c,
            DirectoryEnumeration r) {}

    public Attributes getAttributes(Principal p, DirectoryObject o) {
        return new Attributes();
    }

    public Acl getAcl(Principal p, DirectoryObject o) {
        return new Acl("u`x");
    }
}
