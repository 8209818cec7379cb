// Byte-list CSV: the writer for daemon-written files and the two readers.
#pragma once

#include <cstddef>
#include <vector>

enum class CsvWriteResult { Ok, OpenFailed, WriteFailed };

// Longest block the writer takes, and the longest line it makes of one:
// up to three digits and a separator per byte.
inline constexpr std::size_t kCsvMaxValues = 255;
inline constexpr std::size_t kCsvMaxLineBytes = kCsvMaxValues * 4;

// Writes byte as an unsigned decimal number of one to three digits at out;
// returns the position after the last digit.
char* putDecimal(unsigned char byte, char* out);

// Formats bytes as "v0,v1,...\n" into line (kCsvMaxLineBytes at least);
// returns the length. n must not exceed kCsvMaxValues.
std::size_t formatByteCsv(const unsigned char* bytes, std::size_t n, char* line);

// Writes bytes as one line in place. A path that holds anything but a regular
// file, or a link, is OpenFailed.
CsvWriteResult writeByteCsv(const char* path, const unsigned char* bytes, std::size_t n);

// Fills txBuf from the first line of sets.csv (or of path).
void readSettingsCsv();
void readSettingsCsv(const char* path);
// The same from a descriptor already open on the settings file.
void readSettingsFrom(int fd);

// Counts every field of the file open on fd in fields; returns the values of
// the leading fields, at most keep of them, up to the first field that does
// not convert.
std::vector<unsigned char> readByteCsv(int fd, std::size_t keep, std::size_t& fields);
