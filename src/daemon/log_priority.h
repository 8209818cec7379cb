// Priorities of the console lines on standard error, for a journal that reads them.
#pragma once

#include <cstddef>

// Where standard error is the journal's stream (JOURNAL_STREAM names its device and inode),
// every line written there from now on starts with its priority: err for failures, warning
// for what the daemon goes on from. Elsewhere nothing changes, not a byte.
void tagStderrForJournal();

// The level prefix ("<3>" or "<4>") the journal gets for a line that starts with text.
const char* priorityOfErrorLine(const char* text, std::size_t length);
