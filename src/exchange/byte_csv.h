// Byte-list CSV: the writer for daemon-written files and the two readers.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

enum class CsvWriteResult { Ok, OpenFailed, WriteFailed };

// Opens an exchange file for writing in place (created, truncated, never
// through a symbolic link). Returns the descriptor, or -1.
int openExchangeFileForWriting(const std::string& path);

// Writes bytes as one line "v0,v1,...\n".
CsvWriteResult writeByteCsv(const std::string& path, const unsigned char* bytes, std::size_t n);

// Fills txBuf from the first line of sets.csv (or of path).
void readSettingsCsv();
void readSettingsCsv(const std::string& path);

// Counts every field of file in fields; returns the values of the leading
// fields, at most keep of them, up to the first field that does not convert.
std::vector<unsigned char> readByteCsv(std::istream& file, std::size_t keep, std::size_t& fields);
