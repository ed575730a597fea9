package jtest.spi;

import com.quen.vantrel.AuthHelper;
import com.quen.vantrel.DirectoryException;
import com.quen.vantrel.Principal;

/** Answers logins by what it is given, so the tests can see each argument. */
public class TestAuthHelper implements AuthHelper {
    @Override
    public String loginUser(String a, String b, String c) {
        if ("null".equals(a)) return null;
        if ("throw".equals(a)) throw new IllegalStateException("loginUser failed");
        return "user:" + a + "|" + b + "|" + c;
    }

    @Override
    public String loginService(Principal principal, String service) throws DirectoryException {
        try {
            if ("none".equals(service)) return null;
            if ("io".equals(service)) throw new DirectoryException(28, "no disk");
            if ("boom".equals(service)) throw new IllegalStateException("boom");
            String user = principal == null ? "nobody" : principal.getLoginUserS();
            return "service:" + user + "|" + service;
        } finally {
            if (principal != null) principal.close();
        }
    }
}
