package com.quen.vantrel;

/** A resolved directory object: the domain it lives in and its id there. */
public class DirectoryObject {
    private final String domainId;
    private final Object objectId;

    public DirectoryObject(String domainId, Object objectId) {
        this.domainId = domainId;
        this.objectId = objectId;
    }

    public String getDomainId() {
        return domainId;
    }

    public Object getObjectId() {
        return objectId;
    }
}
