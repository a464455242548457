#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ottersend {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string t(op);
  t += ' ';
  t += path;
  t += ": ";
  t += reason;
  return Error(std::move(t));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// An invalid descriptor with errno set to `err`, for the callers' usual
// "open <path>: <reason>" report.
UniqueFd OpenFailed(UniqueFd fd, int err) {
  fd.reset();
  errno = err;
  return UniqueFd();
}

}  // namespace

UniqueFd OpenForReading(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer (the kind is
  // only known once the descriptor exists); O_NOCTTY keeps a terminal from
  // becoming the controlling one. Both stay out of the way of the reads.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpenFailed(std::move(fd), errno);
  // Checked on the descriptor, not the path: whatever was swapped in under
  // the name since it was shared is what would be read.
  if (S_ISDIR(st.st_mode)) return OpenFailed(std::move(fd), EISDIR);
  if (!S_ISREG(st.st_mode)) return OpenFailed(std::move(fd), EINVAL);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OpenFailed(std::move(fd), errno);
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = OpenForReading(path);
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Everything before the last slash of `path`, as written ("." for a bare
// name): unlike DirName no ".." is folded, which would be wrong past a link.
std::string RawDirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to `path` must replace. For a symbolic link that is the
// end of its chain (which need not exist yet), named from its real directory:
// renaming over the link itself would turn it into a regular file, and the
// temporary file has to sit on the target's file system for the rename.
// Anything but a link is `path` itself.
Result<std::string> WriteTarget(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string cur = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    // A missing name is where the chain ends; other failures show at the write.
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == kMaxLinks) return SysError("open", path, ELOOP);
    std::vector<char> buf(256);
    ssize_t n;
    while ((n = ::readlink(cur.c_str(), buf.data(), buf.size())) == static_cast<ssize_t>(buf.size()))
      buf.resize(buf.size() * 2);
    if (n < 0) return SysError("readlink", cur, errno);
    std::string target(buf.data(), static_cast<size_t>(n));
    cur = !target.empty() && target.front() == '/' ? target : RawDirName(cur) + "/" + target;
  }
  if (cur == path) return path;
  char* real = ::realpath(RawDirName(cur).c_str(), nullptr);
  if (!real) return SysError("open", path, errno);
  std::string resolved = JoinPath(real, BaseName(cur));
  std::free(real);
  return resolved;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto target = WriteTarget(path);
  if (!target) return target.error();
  // `dest` is the file replaced; errors name the caller's path.
  const std::string& dest = *target;
  std::string tmpl = JoinPath(DirName(dest), "." + BaseName(dest) + ".tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return SysError("open", path, errno);
  std::string tmp = name.data();
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, path, e);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("close", path, e);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(DirName(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  std::string clean = CleanPath(dir);
  std::string cur;
  size_t pos = 0;
  while (pos <= clean.size()) {
    size_t next = clean.find('/', pos);
    if (next == std::string::npos) next = clean.size();
    cur = clean.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == ".") continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return SysError("mkdir", cur, errno);
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return SysError("mkdir", cur, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", cur, ENOTDIR);
  }
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return SysError("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
  return CleanPath(JoinPath(buf.data(), path));
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string s(dir);
  s += '/';
  s += name;
  return CleanPath(s);
}

}  // namespace ottersend
