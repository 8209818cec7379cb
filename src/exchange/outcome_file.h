// The outcome file: the run's version, start and id, and how the last read-back, download
// and pulse ended, table by table.
#pragma once

#include <cstddef>
#include <ctime>

inline constexpr std::size_t kOutcomeMaxTables = 4;  // the most tables one exchange moves
inline constexpr std::size_t kRunIdBytes = 16;       // shown as twice as many hex digits

// How one table of an exchange ended; outcome is one of the phrases below.
struct TableOutcome {
    const char* name;  // nullptr: no more tables
    const char* outcome;
};

// The last exchange of one kind: how many have ended since start (0: none yet, and no
// tables), when the last one ended, and its tables.
struct ExchangeOutcome {
    unsigned long seq;
    timespec ended;
    TableOutcome tables[kOutcomeMaxTables];
};

struct RunOutcomes {
    const char* version;
    timespec started;
    char runId[2 * kRunIdBytes + 1];
    ExchangeOutcome readBack;
    ExchangeOutcome download;
    ExchangeOutcome pulse;
};

extern RunOutcomes outcomes;

// The vocabulary of table outcomes. Read-back: written, bus error (the file was written
// with what calBuf held), could not be opened, could not be written, not tried.
// Download: sent N values, refused too few values, refused bad value, bus error, missing,
// could not be opened, not tried.
inline constexpr char kOutcomeWritten[] = "written";
inline constexpr char kOutcomeBusError[] = "bus error";
inline constexpr char kOutcomeNotOpened[] = "could not be opened";
inline constexpr char kOutcomeNotWritten[] = "could not be written";
inline constexpr char kOutcomeNotTried[] = "not tried";
inline constexpr char kOutcomeTooFew[] = "refused too few values";
inline constexpr char kOutcomeBadValue[] = "refused bad value";
inline constexpr char kOutcomeMissing[] = "missing";

// Sets the version, the start time and a fresh run id from getrandom(2).
void startOutcomes(const char* version);

// Clears the tables of this kind's record for an exchange that starts.
void beginOutcome(ExchangeOutcome& kind);
// Counts one more exchange of this kind, ended now.
void endOutcome(ExchangeOutcome& kind);

// Formats the records into text (kOutcomeFileMaxBytes at least); returns the length.
inline constexpr std::size_t kOutcomeFileMaxBytes = 1024;
std::size_t formatOutcomes(const RunOutcomes& records, char* text);

// Writes the outcome file whole: an exclusively created temporary file of mode 0640, then
// a rename over the file. A failure is one warning line and changes nothing else.
void writeOutcomeFile();
