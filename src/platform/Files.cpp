/*
 * POSIX helpers for reading and writing data files that only ever touch regular files. Opening
 * checks the path with stat before the open and the descriptor with fstat after it. Positioned
 * reads and writes loop until the exact length is done. Two writers never leave a half-written
 * name. ReplaceFile writes a temporary file beside the target and renames it over the target, or
 * writes in place when no temporary file can be made. WriteNewFile walks down folders opened
 * relative to each other and gives a temporary file its final name with a hard link. Temporary
 * names combine the process id with a process-wide atomic counter.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nimbrel::platform {

namespace {

std::string Reason(int error) { return std::strerror(error); }
constexpr const char* kNotRegular = "Not a regular file";

// Loops pwrite at a moving offset until all n bytes are written, and retries on EINTR. For
// example, a 300-byte call whose first pwrite takes 200 resumes at offset+200 with 100 left. A
// zero-byte write is turned into EIO, so errno always holds a reason on false. n == 0 returns true
// without writing.
bool WriteAll(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// A name beside `path` that nothing has yet; the file is created there
// with the process's default mode.
int CreateTemporaryBeside(const std::string& path, std::string& name) {
  // The counter is atomic so that threads of one process never try the same name, and the pid
  // keeps processes apart. The loop goes on only after EEXIST and gives up after 100 names; any
  // other error ends it at once and is left in errno.
  static std::atomic<unsigned> counter{0};
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL with O_NOFOLLOW never opens an existing entry, not even a link standing at the chosen
    // name.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    error = errno;
  }
  errno = error;
  return -1;
}

std::string WriteInPlace(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  // There is no O_CREAT, so a file gone since the lstat fails here. O_NONBLOCK keeps a FIFO
  // swapped in from blocking the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Reason(errno);
  struct stat st{};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNotRegular;
  }
  // Written over the old bytes first and cut to length afterwards, so that
  // a failure never leaves a file emptied.
  if (error == 0 && !WriteAll(fd, 0, bytes, size)) error = errno;
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is always closed, but its error counts only when nothing failed before, so the
  // first failure is the one reported. An empty string means success.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error ? Reason(error) : std::string();
}

}  // namespace

Paths ProcessPaths() {
  Paths p;
  std::error_code ec;
  // This reads the Linux /proc link. When it cannot be read, "." is used, and the same holds for
  // the working directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  p.exeDir = ec ? std::string(".") : exe.parent_path().string();
  const auto cwd = std::filesystem::current_path(ec);
  p.workDir = ec ? std::string(".") : cwd.string();
  return p;
}

// JoinPath("a", "b") and JoinPath("a/", "b") both give "a/b", and an empty dir gives "b" alone.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string BaseName(const std::string& path) {
  // Both separators count, so "x\\y.dmp" gives "y.dmp". A path ending in a separator gives an
  // empty string.
  const auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool FileExists(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
  RegularFile f = RegularFile::Open(path, RegularFile::Access::Read);
  if (!f) return std::nullopt;
  // The buffer is sized from the length seen at open. A file that has shrunk since then fails in
  // ReadAt, while bytes added later are not read. An empty file yields an empty vector.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(f.Length()));
  if (!f.ReadAt(0, data.data(), data.size())) return std::nullopt;
  return data;
}

std::optional<std::uint64_t> FileLength(const std::string& path) {
  const RegularFile f = RegularFile::Open(path, RegularFile::Access::Read);
  if (!f) return std::nullopt;
  return f.Length();
}

RegularFile RegularFile::Open(const std::string& path, Access access) {
  RegularFile f;
  // Looked at before it is opened: opening a device can have effects of
  // its own, and a FIFO opened for reading waits for a writer. The second
  // look, at what was opened, covers a path changed in between.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    f.error_ = Reason(errno);
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.error_ = kNotRegular;
    return f;
  }
  // O_NONBLOCK still matters here: a FIFO put at the path between the stat and the open is opened
  // without waiting, and the fstat below then refuses it.
  const int flags = (access == Access::Update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    f.error_ = Reason(errno);
    return f;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // When fstat itself fails, st still holds the first stat's regular mode, so the system's
    // reason is reported. Otherwise the descriptor is something else and is refused.
    f.error_ = S_ISREG(st.st_mode) ? Reason(errno) : kNotRegular;
    ::close(fd);
    return f;
  }
  f.fd_ = fd;
  f.length_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), length_(other.length_), error_(std::move(other.error_)) {
  // The moved-from object gets -1 so that its destructor does not close the descriptor it handed
  // over.
  other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    // The self-check keeps the object from closing the very descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    length_ = other.length_;
    error_ = std::move(other.error_);
    other.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own offset untouched. A zero return means end of file before n
    // bytes, which fails rather than looping forever.
    const ssize_t k = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      error_ = Reason(errno);
      return false;
    }
    if (k == 0) {
      error_ = "shorter than its length";
      return false;
    }
    done += static_cast<std::size_t>(k);
  }
  return true;
}

bool RegularFile::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  if (WriteAll(fd_, offset, data, n)) return true;
  error_ = Reason(errno);
  return false;
}

bool RegularFile::Close() {
  // fd_ is cleared before close, so neither a second Close nor the destructor closes it again. A
  // second Close returns true.
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0) return true;
  if (::close(fd) == 0) return true;
  error_ = Reason(errno);
  return false;
}

FileReplacement ReplaceFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  FileReplacement result;
  struct stat old{};
  // The entry itself, not what a link points to: its mode is not taken
  // over, and it is replaced, not written through.
  const bool oldRegular = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // A file the operator protected is not replaced behind their back.
  // Asked with the rights the write will have, not the real user's.
  if (oldRegular && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    result.error = Reason(errno);
    return result;
  }

  std::string temp;
  const int fd = CreateTemporaryBeside(path, temp);
  if (fd < 0) {
    const int error = errno;
    // The fallback applies only to an old regular file. Otherwise the error from making the
    // temporary file, saved before anything else can change errno, is reported.
    if (oldRegular) {
      result.inPlace = true;
      result.error = WriteInPlace(path, bytes, size);
    } else {
      result.error = Reason(error);
    }
    return result;
  }
  int error = 0;
  if (!WriteAll(fd, 0, bytes, size)) error = errno;
  // Masking with 0777 carries over only the permission bits, not setuid, setgid or sticky. A new
  // file, or one replacing a non-regular entry, keeps 0666 less the umask.
  if (error == 0 && oldRegular && ::fchmod(fd, old.st_mode & 0777) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // The rename comes last, after the data is synced and closed, so the path switches from the old
  // file to the whole new one in one step.
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    result.error = Reason(error);
  }
  return result;
}

NewFile WriteNewFile(const std::string& dir, const std::vector<std::string>& folders,
                     const std::vector<std::string>& names, const std::uint8_t* bytes, std::size_t size) {
  NewFile result;
  // at is always the descriptor of the deepest folder reached so far. Every later step works
  // relative to it, so a path changed above it has no effect.
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    result.error = dir + ": " + Reason(errno);
    return result;
  }
  // Errors name the place below `dir`.
  std::string path = dir;
  std::string below;
  const auto fail = [&](const std::string& where, int error) {
    result.error = where + ": " + (error ? Reason(error) : std::string("Not a folder"));
    ::close(at);
    return result;
  };
  for (const std::string& folder : folders) {
    path = JoinPath(path, folder);
    below = below.empty() ? folder : JoinPath(below, folder);
    // Refusing empty names, ".", ".." and names with a slash keeps each step exactly one folder
    // lower, inside dir. The error names the place reached so far, such as "a/..".
    if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos) {
      return fail(below, EINVAL);
    }
    // An existing entry is accepted here, but it must then open as a folder itself and not through
    // a link.
    if (::mkdirat(at, folder.c_str(), 0777) != 0 && errno != EEXIST) return fail(below, errno);
    // A link put where the folder is expected is not followed.
    const int next = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // With O_NOFOLLOW a link gives ELOOP, which is reported as ENOTDIR so that the message says it
    // is not a folder.
    if (next < 0) return fail(below, errno == ELOOP ? ENOTDIR : errno);
    ::close(at);
    at = next;
  }

  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(below.empty() ? temp : JoinPath(below, temp), errno);
  }
  // This is reached only after 100 names in a row already existed.
  if (fd < 0) return fail(below.empty() ? temp : JoinPath(below, temp), EEXIST);
  int error = 0;
  if (!WriteAll(fd, 0, bytes, size)) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlinkat(at, temp.c_str(), 0);
    return fail(below.empty() ? temp : JoinPath(below, temp), error);
  }
  // A second name for the whole file, taken only where nothing stands yet.
  error = EEXIST;
  // linkat never replaces an existing name, so the names are tried in order until one is free. For
  // example, with names {"u.bin", "u-1.bin"} and "u.bin" present, the file becomes "u-1.bin". Any
  // error other than EEXIST stops the loop, and an empty list leaves EEXIST.
  for (const std::string& name : names) {
    if (::linkat(at, temp.c_str(), at, name.c_str(), 0) == 0) {
      result.path = JoinPath(path, name);
      error = 0;
      break;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  ::unlinkat(at, temp.c_str(), 0);
  if (error != 0) return fail(below.empty() ? std::string(".") : below, error);
  ::fsync(at);
  ::close(at);
  return result;
}

}  // namespace nimbrel::platform
