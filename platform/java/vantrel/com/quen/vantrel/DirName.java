package com.quen.vantrel;

import java.util.ArrayList;
import java.util.List;

/**
 * A directory name: entries joined by "/", after a "/" (the session's
 * domain) or "//" (a domain, host or endpoint) prefix, or none (relative).
 * Its text form is what the natives parse.
 */
public class DirName {
    private boolean leadingSlash;
    private boolean domainLeadingSlash;
    private final List<DirNameEntry> entries = new ArrayList<>();

    public DirName() {}

    /** Parses the text form; a text that does not parse throws. */
    public static native DirName createFromString(String text) throws DirectoryException;

    public void setLeadingSlash(boolean flag) {
        leadingSlash = flag;
    }

    public void setDomainLeadingSlash(boolean flag) {
        domainLeadingSlash = flag;
    }

    public boolean hasLeadingSlash() {
        return leadingSlash;
    }

    public boolean hasDomainLeadingSlash() {
        return domainLeadingSlash;
    }

    public void append(DirNameEntry entry) {
        if (entry == null) throw new IllegalArgumentException("entry is null");
        entries.add(entry);
    }

    public DirNameEntry[] getEntries() {
        return entries.toArray(new DirNameEntry[0]);
    }

    @Override
    public String toString() {
        StringBuilder b = new StringBuilder(domainLeadingSlash ? "//" : leadingSlash ? "/" : "");
        for (int i = 0; i < entries.size(); i++) {
            if (i > 0) b.append('/');
            b.append(entries.get(i));
        }
        return b.toString();
    }
}
