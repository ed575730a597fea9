package jtest.leaks;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.DirectoryObject;
import com.quen.vantrel.DirectorySPI;
import com.quen.vantrel.Principal;
import com.quen.vantrel.SearchHelper;

/**
 * A provider that never closes the principals it is given, as the demo's own
 * does not, and keeps the last one past its call.
 */
public class KeepingProvider implements DirectorySPI {
    public volatile Principal kept;
    public String userDuringCall;
    private volatile boolean reading;
    private volatile int reads;
    private int wrong;
    private Thread reader;

    public DirectoryObject resolve(Principal p, DirectoryObject parent, DirNameEntry c) {
        kept = p;
        return null;
    }

    public void search(Principal p, SearchHelper h, DirectoryObject o, DirNameEntry c,
            DirectoryEnumeration r) {
        kept = p;
    }

    public Object execute(Principal p, DirectoryObject o, String operation, Object[] args) {
        kept = p;
        userDuringCall = p.getLoginUserS();
        return Integer.valueOf(1);
    }

    public Attributes getAttributes(Principal p, DirectoryObject o) {
        kept = p;
        return new Attributes();
    }

    public Acl getAcl(Principal p, DirectoryObject o) {
        kept = p;
        return new Acl("u`x");
    }

    /** The kept principal's user now: null once the bridge has emptied it. */
    public String keptUser() {
        return kept == null ? "no principal kept" : kept.getLoginUserS();
    }

    /** Starts a thread that reads whichever principal is kept, over and over. */
    public void startReader() {
        reading = true;
        reader = new Thread(() -> {
            while (reading) {
                Principal k = kept;
                if (k == null) continue;
                String user = k.getLoginUserS();
                String domain = k.getVantrelDomain();
                if ((user != null && !user.equals("alice"))
                        || (domain != null && !domain.equals("corp"))) wrong++;
                reads++;
            }
        });
        reader.start();
    }

    public int reads() {
        return reads;
    }

    /** Stops the reader; the number of answers it saw that were neither the caller's nor null. */
    public int stopReader() throws InterruptedException {
        reading = false;
        reader.join();
        return wrong;
    }
}
