package com.quen.vantrel;

/**
 * A failed directory operation, carrying its status code of the program-wide
 * table. The subclasses stand for the statuses that have a class of their own.
 * A remote provider may add a message key and objects for the user's message.
 */
public class DirectoryException extends Exception {
    private static final long serialVersionUID = 1L;

    private final int errorCode;
    private String userMessageKey;
    // Not serialized: values of any type may sit in here, and a serialized
    // exception is read back under a filter that admits none of them.
    private transient Attribute[] userObjects;

    public DirectoryException(int errorCode) {
        this.errorCode = errorCode;
    }

    public DirectoryException(int errorCode, String message) {
        super(message);
        this.errorCode = errorCode;
    }

    public int getErrorCode() {
        return errorCode;
    }

    public String getUserMessageKey() {
        return userMessageKey;
    }

    public void setUserMessageKey(String key) {
        userMessageKey = key;
    }

    public Attribute[] getUserObjects() {
        return userObjects == null ? null : userObjects.clone();
    }

    public void setUserObjects(Attribute[] objects) {
        userObjects = objects == null ? null : objects.clone();
    }
}
