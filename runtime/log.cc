#include "runtime/log.h"

// Host-visible settings, with their documented defaults.
int _log_level = 3;
int _debug_coms = 3;
int _debug_creds = 3;
int _debug_domain = 3;
int _debug_ft = 3;
int _debug_io = 3;
int _debug_java = 3;
int _debug_netclient = 3;
int _debug_xpl = 3;
int _debug_logs = 3;
int _debug_security = 3;
bool _hourlyLogs = false;
bool _shutdown = false;
bool _vantrel_assert_enabled = false;
bool _vantrel_java_loaded = false;
