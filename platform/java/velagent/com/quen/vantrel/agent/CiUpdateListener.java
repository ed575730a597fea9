package com.quen.vantrel.agent;

import com.quen.vantrel.ci.CiUpdate;

/** Configuration-item updates that the host hands over. */
public interface CiUpdateListener {
    void handleEvent(CiUpdate update);
}
