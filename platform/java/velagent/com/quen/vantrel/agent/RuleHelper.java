package com.quen.vantrel.agent;

import com.quen.vantrel.alert.RuleSet;

/** Gives the rule sets that an asset should run. */
public interface RuleHelper {
    RuleSet[] getRules(String assetId);
}
