// The signals that end the daemon the orderly way, taken over at the start of main.
#pragma once

// Blocks SIGTERM, and SIGINT and SIGHUP unless they were ignored at start, and
// returns a descriptor that becomes readable when one of them is pending. They
// are noticed only in the trigger loop's wait, so none cuts start-up, an
// exchange or a pulse short. On failure they keep their default action and -1
// is returned.
int openStopSignals();
