// The console lines on standard error: their priorities for a journal that reads them.
#pragma once

#include <cstddef>

// Where standard error is the journal's stream (JOURNAL_STREAM names its device and inode),
// every line written there from now on starts with its priority: err for failures, warning
// for what the daemon goes on from. Elsewhere the bytes are the same as ever. Either way a
// failed write loses its own line only: std::cerr takes the next as if nothing happened.
void setUpStderr();

// The level prefix ("<3>" or "<4>") the journal gets for a line that starts with text.
const char* priorityOfErrorLine(const char* text, std::size_t length);
