// Files and directories as the OS gives them: open, size, position, read
// and write whole runs of bytes, list a directory, remove, rename, make a
// directory, test for existence and ask for the last write time.
//
// Paths are NUL-terminated byte strings as the OS takes them (UTF-8 by
// convention, but any bytes but NUL pass). Failures are answered, never
// raised: -1, false or an empty result, as each call says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::platform::files {

// Open modes (a bit set).
enum OpenMode : int {
  kRead = 1,    // open an existing file for reading
  kWrite = 2,   // open for writing, created when missing
  kAppend = 4,  // with kWrite: keep the content (the caller moves to the end)
  kSeek = 8,    // with kWrite: keep the content (the caller positions)
};

using Handle = int;
inline constexpr Handle kBadHandle = -1;

// A file opened with [mode]. Writing without kAppend or kSeek empties the
// file. Answers kBadHandle on failure (a directory cannot be opened).
Handle open(const char* path, int mode);
// The standard output, which close() leaves open.
Handle standard_output();
void close(Handle h);

// The size in bytes as the OS reports it: 0 for pipes, terminals and
// most files under /proc, whose length is only known by reading them;
// -1 on failure.
int64_t size(Handle h);
// Positions at [offset] from the start (true on success).
bool seek(Handle h, int64_t offset);
// Positions at the end; answers the new offset or -1.
int64_t seek_end(Handle h);

// Reads up to [count] bytes, retrying interrupted and short reads until
// [count] bytes came or the source ends. Answers the bytes read (0 at the
// end), or -1 when the OS reports an error.
int64_t read(Handle h, void* buffer, size_t count);
// Writes all [count] bytes, retrying interrupted and short writes.
// Answers false on any error (a full disk, a closed pipe).
bool write_all(Handle h, const void* bytes, size_t count);

bool make_dir(const char* path);
bool exists(const char* path);
// True for a directory, or a link to one.
bool is_directory(const char* path);
bool remove_file(const char* path);
// Removes an empty directory.
bool remove_dir(const char* path);
// Renames [from] to [to]; fails, changing nothing, when [to] exists.
bool rename_no_replace(const char* from, const char* to);

// One directory entry: its name as raw bytes, and whether it is a
// directory (links are followed).
struct Entry {
  std::string name;
  bool directory;
};
// The entries of [path] but "." and "..", in the OS's order. False when
// the directory cannot be read.
bool list_dir(const char* path, std::vector<Entry>& out);

// A moment in UTC.
struct FileTime {
  int year, month, day, hour, minute, second;
  int32_t nanoseconds;
};
// The file's last write time; false when it cannot be asked.
bool last_write(const char* path, FileTime& out);

}  // namespace kiv::platform::files
