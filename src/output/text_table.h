// Text tables (the maregraph and tracer tables) that never end in a partial
// line. A table whose write fails is reported once, its output still held by
// stdio is discarded, and the file is cut back to its last whole line; the
// caller stops writing to it and names it among the lost products.
#pragma once

#include <cstdio>
#include <string>

namespace pelago {

// Checks the lines handed to the table so far, flushing them first when
// flush is set (a table flushed per line keeps what was sampled when the
// process dies). 0, or -1 once the table has failed; the first failure prints
// "PELAGO: Error writing file %s (%s); it keeps its complete lines only\n"
// with the system's reason and cuts the file back.
// `failed` is the table's own flag: once set nothing more goes to the file.
int check_table(std::FILE* f, const std::string& path, bool flush, bool& failed);

// Flushes and closes the table (the close is checked as a write); a failed
// table is cut back to its last whole line. f is null afterwards. 0, or -1
// when the table failed.
int close_table(std::FILE*& f, const std::string& path, bool& failed);

// Cuts the file behind fd (named path) back to just after its last newline
// (to nothing when it holds none). 0, or -1 with errno set.
int cut_to_last_line(int fd, const std::string& path);

}  // namespace pelago
