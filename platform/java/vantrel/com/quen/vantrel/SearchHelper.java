package com.quen.vantrel;

/**
 * The filters of one search, lent to a Java provider for the length of that
 * search; the native helper belongs to the search.
 */
public class SearchHelper {
    private long nativePtr;

    public SearchHelper() {}

    public native boolean classMatches(String className);

    public native boolean attributeMatches(String name, Attribute value);

    public native boolean shouldAddAttribute(String name);
}
