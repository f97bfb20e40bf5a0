// POSIX implementation of the file and directory services.
#include "runtime/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kiv::platform::files {

// Any mode without kRead opens write-only and creates a missing file with 0666, narrowed by the
// umask; only when neither kAppend nor kSeek is set is the file truncated. When kRead is combined
// with kWrite, the file is opened read-only.
Handle open(const char* path, int mode) {
  int flags = O_CLOEXEC;
  if (mode & kRead) {
    flags |= O_RDONLY;
  } else {
    flags |= O_WRONLY | O_CREAT;
    if (!(mode & (kAppend | kSeek))) flags |= O_TRUNC;
  }
  int fd;
  // Retrying on EINTR keeps a signal that arrives during the open from looking like a failure.
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kBadHandle;
  // A directory opens for reading on POSIX; as a file it has no content.
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kBadHandle;
  }
  return fd;
}

Handle standard_output() { return STDOUT_FILENO; }

void close(Handle h) {
  // Negative handles such as kBadHandle, and standard output, are left alone, so passing them here
  // does nothing.
  if (h >= 0 && h != STDOUT_FILENO) ::close(h);
}

int64_t size(Handle h) {
  struct stat st;
  if (fstat(h, &st) != 0) return -1;
  // Pipes, sockets, terminals and every other file that is neither regular nor a block device
  // answer 0 instead of st_size.
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

bool seek(Handle h, int64_t offset) { return lseek(h, static_cast<off_t>(offset), SEEK_SET) >= 0; }

int64_t seek_end(Handle h) { return static_cast<int64_t>(lseek(h, 0, SEEK_END)); }

int64_t read(Handle h, void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    // Linux moves at most 0x7FFFF000 bytes per call.
    size_t chunk = count - done < 0x40000000 ? count - done : 0x40000000;
    ssize_t n = ::read(h, p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool write_all(Handle h, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    size_t chunk = count < 0x40000000 ? count : 0x40000000;
    ssize_t n = ::write(h, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that accepts zero bytes counts as a failure, so the loop cannot spin without
    // progress.
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool make_dir(const char* path) { return ::mkdir(path, 0777) == 0; }

bool exists(const char* path) {
  struct stat st;
  // An empty path answers false without asking the OS.
  return path[0] && ::stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_file(const char* path) { return ::unlink(path) == 0; }

bool remove_dir(const char* path) { return ::rmdir(path) == 0; }

bool rename_no_replace(const char* from, const char* to) {
#ifdef SYS_renameat2
  // On EINVAL or ENOSYS, where the flag or the call is unsupported, the code falls through to the
  // fallback below. Any other error, such as EEXIST for a taken name, is final.
  long r = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */);
  if (r == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without the flag: a file is linked under the new name
  // (which fails when the name is taken) and then unlinked; a directory is
  // renamed when nothing holds the name.
  struct stat st;
  if (::lstat(from, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from, to) != 0) return false;
    // If the old name cannot be removed, the new link is dropped again so that only the original
    // name remains.
    if (::unlink(from) != 0) {
      ::unlink(to);
      return false;
    }
    return true;
  }
  // The rename goes ahead only when lstat reports ENOENT for the target; any other lstat error
  // also fails.
  if (::lstat(to, &st) == 0 || errno != ENOENT) return false;
  return ::rename(from, to) == 0;
}

bool list_dir(const char* path, std::vector<Entry>& out) {
  // An empty path lists the current directory.
  int dir_fd = ::open(path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  // Once fdopendir succeeds it owns dir_fd, and closedir closes it; dir_fd is closed by hand only
  // when fdopendir fails.
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return false;
  }
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    bool directory = e->d_type == DT_DIR;
    // Links, and entries whose type the file system does not report, are resolved with fstatat,
    // which follows links; a broken link counts as not a directory.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{name, directory});
  }
  closedir(dir);
  return true;
}

bool last_write(const char* path, FileTime& out) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  tm parts;
  if (!gmtime_r(&st.st_mtim.tv_sec, &parts)) return false;
  // tm_year counts from 1900 and tm_mon from 0, so 1900 and 1 are added. A leap second, whose
  // tm_sec is 60, is clamped to 59.
  out = FileTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                 parts.tm_sec > 59 ? 59 : parts.tm_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
  return true;
}

}  // namespace kiv::platform::files
