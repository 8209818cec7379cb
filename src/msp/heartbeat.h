// Heartbeat exchange: status frame in, settings frame out.
#pragma once

// Returns 1 when status.csv cannot be opened or written, else 0.
int vadokHB();
