// Start-up and liveness reports to the service manager (NOTIFY_SOCKET, WATCHDOG_USEC).
#pragma once

// Reads the environment once. Where WATCHDOG_USEC asks for keep-alives with a limit under
// 4 s, writes one warning line to standard error saying what that limit cannot hold.
// Without NOTIFY_SOCKET it does nothing.
void startServiceNotify();

// Called at the top of every pass of the loop, before its wait of waitMs. Reports READY=1
// until it has gone out, then WATCHDOG=1 whenever the wait could end after half the watchdog
// limit has passed since the last one.
void tellServiceManager(int waitMs);

// Called between the exchanges of a pass: WATCHDOG=1 once half the limit has passed since
// the last one.
void keepServiceAliveIfDue();

// A keep-alive now, whatever the time since the last: just before line 17 rises and just
// after it falls, so that a pulse alone never makes a gap longer than itself.
void keepServiceAlive();
