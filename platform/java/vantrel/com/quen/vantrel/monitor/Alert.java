package com.quen.vantrel.monitor;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;

/** An alert or event that the Java monitor raises and updates; owns its native alert. */
public class Alert {
    private long nativePtr;

    public Alert(long nativePtr) {
        this.nativePtr = nativePtr;
    }

    /** Clears this object's pointer, then releases the native alert. */
    public native void close(long nativePtr);

    public native void update(int level, int errorCode, String messageId, Attribute[] args);

    public native void setException(Throwable t);

    public native void setAcl(Acl acl);

    public native void setAttributes(Attributes attributes);

    public native void addAttribute(String name, Attribute value);

    public void close() {
        close(nativePtr);
    }
}
