// Start-up and liveness reports to the service manager.
#pragma once

// Called at the top of every pass of the loop, before its wait. The first call reports
// READY=1; later ones report WATCHDOG=1, at most once a second, when the service manager
// watches the daemon. Without NOTIFY_SOCKET it does nothing.
void tellServiceManager();
