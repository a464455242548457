// Whole-file reads and writes, directories and lexical path helpers (POSIX).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ottersend {

// An open file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// Opens `path` read-only (close-on-exec) for blocking reads. Only a regular
// file is opened: a directory fails with EISDIR and anything else (a FIFO, a
// device, a socket) with EINVAL, without waiting on it. errno tells why when
// the result is invalid.
UniqueFd OpenForReading(const std::string& path);

Result<std::string> ReadFile(const std::string& path);

// Replaces `path` atomically: the bytes go to a temporary file in the same
// directory, which is flushed to disk, given `mode` and renamed over `path`,
// so a crash leaves either the old or the new content, never a torn file.
// When `path` is a symbolic link the file at the end of its chain is replaced
// (created when missing) and the link stays as it is.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Creates `dir` and its missing parents with `mode`.
Status MakeDirs(const std::string& dir, unsigned mode = 0755);

bool FileExists(const std::string& path);

// Lexical cleaning: collapses "//", removes "." and resolves ".." segments.
std::string CleanPath(std::string_view path);
// Absolute and cleaned, relative to the working directory.
Result<std::string> AbsPath(std::string_view path);
// Everything but the last element, cleaned ("." for a bare name).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

// "<op> <path>: <reason>" from errno, with the reason in lower case.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace ottersend
