package com.quen.vantrel.agent;

/**
 * Answers the host's identify requests. The nine texts (any may be null) have
 * the meaning the host and this helper agree on.
 */
public interface IdentifyHelper {
    int identify(int code, String s1, String s2, String s3, String s4, String s5, String s6,
            String s7, String s8, String s9);
}
