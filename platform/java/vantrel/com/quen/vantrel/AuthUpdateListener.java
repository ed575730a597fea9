package com.quen.vantrel;

/** Progress of an authentication, told on the authenticating thread. */
public interface AuthUpdateListener {
    void authUpdate(String text, boolean isError, boolean isFinal);
}
