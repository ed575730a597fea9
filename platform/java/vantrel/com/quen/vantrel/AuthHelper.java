package com.quen.vantrel;

/** Answers the logins that the product's Java code decides. */
public interface AuthHelper {
    String loginUser(String a, String b, String c);

    String loginService(Principal principal, String service) throws DirectoryException;
}
