package com.quen.vantrel.agent;

/** The host's domain enrolment; failures throw DomainOperationException. */
public final class DomainHelper {
    private DomainHelper() {}

    public static native String add(String a, String b, String c, String d)
            throws DomainOperationException;

    public static native void remove(String a, String b, String c, String d)
            throws DomainOperationException;

    public static native void registerIdentifyHelper(IdentifyHelper helper);

    public static native String updateCert(String first, String second);
}
