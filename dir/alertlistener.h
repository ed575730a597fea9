#pragma once

// What a directory session registers to follow the alerts of a domain: the
// network provider of that domain asks its peer for an alert synchronisation
// and then passes on every alert the peer pushes and every clearance.
//
// Thread: every slot is called on the directory-provider thread, one call at
// a time, in the order the peer's messages arrived. The provider keeps the
// listener for as long as it lives and never frees it.

class Alert;

class AlertListener {
  public:
    // An alert was raised or changed; the listener owns `alert`.
    virtual void alertUpdated(Alert* alert) = 0;
    // An alert was cleared; `alertId` is valid during the call only.
    virtual void alertDestroyed(const char* alertId) = 0;
    // The provider's connection became usable / was torn down after a failure.
    virtual void onAlertListenerConnected() = 0;
    virtual void onAlertListenerDisconnected() = 0;
    // The peer begins / ends the synchronisation of its alerts.
    virtual void onStartSync() = 0;
    virtual void onEndSync() = 0;

  protected:
    // No destructor slot: the registrant keeps and frees its listener.
    ~AlertListener() = default;
};

// Set by the host, null until then: takes the alert listeners of domains that
// no network provider serves (the host's own alerts). Called on the thread
// that registers the listener.
extern void (*addLocalAlertListener)(AlertListener* listener);
