// The file service: whole-file reads and writes, directory listings,
// delete, rename and query, on the OS file layer (platform/files.h). The
// read, write, delete, rename and query actions of file! reach it through
// file::hooks; size?, checksum and the create-dir, exists? and
// write-stdout routines call it directly.
//
// Sizes and offsets are 64-bit. Text is UTF-8 with LF line ends: reading
// skips a leading byte-order mark and turns CR LF and a lone CR into LF;
// writing keeps LF as it is.
//
// Names that are not valid UTF-8 survive a listing: each byte that cannot
// be decoded becomes the code point U+DC00 plus the byte (U+DC80-U+DCFF,
// which valid UTF-8 never holds), and file::to_os_path turns it back into
// the byte, so a listed file can be read, renamed and deleted.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::simple_io {

// Plugs the service into file::hooks.
void install();

// The content of a file, or the listing of a directory path (dir?):
// a binary!, a string!, a block of strings (lines), or a block of file!.
// [part] (bytes) and [seek] (a byte offset) are integer! cells, a seek
// beyond 2 GiB may be a whole float!; null when not given. A file that
// cannot be read raises access/cannot-open; one too large for a series,
// script/size-limit. The answer is pushed.
Cell* read(Cell* file, Cell* part, Cell* seek, bool binary, bool lines);

// Writes [data] to [destination], or to the standard output when it is
// null: a string! as UTF-8 from its head (at most [part] characters), a
// binary! from its head (at most [part] bytes), any other value molded;
// with [lines], a block item by item and anything else once, each
// followed by LF. Without [append] or [seek] the file is emptied first.
// A negative part writes nothing and answers -1. Answers the bytes
// written; a destination that cannot be opened or written raises
// access/cannot-open, a non-integer part script/invalid-refine-arg.
int64_t write(Cell* destination, Cell* data, Cell* part, Cell* seek, bool binary, bool append, bool lines);

// Whether the path names a directory by its last characters alone: a
// final "/" or "\", or a final "." or ".." segment.
bool dir_q(const Cell& file);

// delete: an empty directory for a directory path, else a file.
bool delete_(Cell* file);
// rename; never replaces an existing file.
bool rename(Cell* from, Cell* to);
// The last write as a UTC date! with milliseconds, or none; pushed.
Cell* query(Cell* file);

// The size of a file in bytes, -1 for a directory path or a file that
// cannot be opened (size?).
int64_t size_of(const Cell& file);
// create-dir and exists?.
bool make_dir(const Cell& path);
bool exists(const Cell& path);

// A new string! (or [type], another any-string type) pushed, holding
// text from the OS (a name, an environment entry) decoded as UTF-8, each
// byte that is not part of a valid sequence as U+DC00 plus the byte.
Cell* push_os_text(std::string_view bytes, TypeId type);

// The largest content, in bytes, that a read hands to a series.
inline constexpr int64_t kMaxSeriesBytes = 0x7FFFFFF0;

}  // namespace kiv::simple_io
