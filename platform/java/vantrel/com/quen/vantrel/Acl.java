package com.quen.vantrel;

/**
 * An access list in its encoded text form. The native side reads and writes
 * the field by reflection, so it stays public and keeps its name.
 */
public class Acl {
    public String encodedAcl;

    public Acl() {}

    public Acl(String encodedAcl) {
        this.encodedAcl = encodedAcl;
    }

    public String getEncodedAcl() {
        return encodedAcl;
    }

    @Override
    public String toString() {
        return String.valueOf(encodedAcl);
    }
}
