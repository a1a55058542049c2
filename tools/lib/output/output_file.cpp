#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "host/held_files.h"
#include "host/paths.h"
#include "output/safe_text.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tool {
namespace fs = std::filesystem;
namespace {

#if defined(_WIN32)
int os_write(int fd, const char* data, unsigned size) { return _write(fd, data, size); }
int os_close(int fd) { return _close(fd); }
int os_unlink(const std::string& path) { return _wunlink(host::wide_text(path).c_str()); }
#else
ssize_t os_write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int os_close(int fd) { return ::close(fd); }
int os_unlink(const std::string& path) { return ::unlink(path.c_str()); }
#endif

// A descriptor of an output file never is standard input, output or error:
// with standard output closed, the system would hand out 1, and the
// program's text would go into the file.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
#if defined(_WIN32)
  int moved = -1;
  std::vector<int> low{fd};
  while ((moved = _dup(fd)) >= 0 && moved <= 2) low.push_back(moved);
  for (int l : low) _close(l);
  return moved;
#else
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
#endif
}

std::string reason(int error) { return std::strerror(error); }

host::Error failure(const std::string& path, const std::string& why) {
  return host::Error{path, 0, "cannot write: " + why + host::separator_hint(path)};
}

// --- what a path is -------------------------------------------------------------

#if defined(_WIN32)
// CON, NUL, COM1 and the like name devices in every folder, with any
// extension.
bool windows_device_name(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0) return true;
  std::string stem = host::path_text(host::file_path(path).stem());
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}
#else
// The standard stream whose file `st` is, or -1.
int standard_stream_of(const struct stat& st) {
  for (int fd : {1, 2}) {
    struct stat s;
    if (fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return fd;
  }
  return -1;
}
#endif

// A temporary file beside `target`, opened for writing: its descriptor and
// name, or -1 with `error` set.
int open_temporary(const fs::path& target, std::string& name, int& error) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string stem = "." + host::path_text(target.filename()) + ".";
#if defined(_WIN32)
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = host::path_text(dir / host::file_path(stem + std::to_string(_getpid()) + "-" +
                                                 std::to_string(++serial) + ".partial"));
    if (host::hold_file(name.c_str()) < 0) {
      error = EMFILE;
      return -1;
    }
    const int fd = above_standard_streams(_wopen(host::wide_text(name).c_str(),
                                                 _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                                 _S_IREAD | _S_IWRITE));
    if (fd >= 0) {
      host::held_file_made(name.c_str());
      return fd;
    }
    error = errno;
    host::release_file(name.c_str());
    if (error != EEXIST) return -1;
  }
  return -1;
#else
  name = host::path_text(dir / (stem + "XXXXXX"));
  // The slot points at `name`, which mkstemp fills in place.
  if (host::hold_file(name.c_str()) < 0) {
    error = EMFILE;
    return -1;
  }
  const int made = mkstemp(name.data());
  const int fd = above_standard_streams(made);
  if (fd < 0) {
    error = errno;
    if (made >= 0) os_unlink(name);
    host::release_file(name.c_str());
    return fd;
  }
  host::held_file_made(name.c_str());
  return fd;
#endif
}

}  // namespace

host::Result<std::unique_ptr<OutputFile>> OutputFile::open(const std::string& path) {
  auto fail = [&](const std::string& why) { return failure(path, why); };
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->path_ = path;
  if (path.empty()) return fail("an empty path");
  if (path == "-") {
    out->kind_ = Kind::standard_output;
    out->target_ = "-";
    return out;
  }
#if defined(_WIN32)
  std::error_code ec;
  const fs::file_status status = fs::status(host::file_path(path), ec);
  const bool exists = !ec && fs::exists(status);
  const bool device = windows_device_name(path);
  if (device || (exists && !fs::is_regular_file(status) && !fs::is_directory(status))) {
    out->kind_ = Kind::in_place;
    out->target_ = path;
    out->fd_ = above_standard_streams(_wopen(host::wide_text(path).c_str(), _O_WRONLY | _O_BINARY));
    // A device can refuse: CON has no console to open in a process whose
    // streams are all redirected.
    if (out->fd_ < 0 && device) return fail("the device cannot be opened: " + reason(errno));
    if (out->fd_ < 0) return fail(reason(errno));
    return out;
  }
  if (exists && fs::is_directory(status)) return fail("it is a directory");
#else
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(reason(errno));
  if (!exists) {
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0) return fail("a symbolic link to a missing file");
  }
  if (exists && S_ISDIR(st.st_mode)) return fail("it is a directory");
  if (exists && standard_stream_of(st) == 1) {
    out->kind_ = Kind::standard_output;
    out->target_ = "-";
    return out;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Never blocks: a FIFO without a reader is an error, not a wait.
    out->kind_ = Kind::in_place;
    out->target_ = path;
    out->fd_ =
        above_standard_streams(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (out->fd_ < 0) {
      return fail(errno == ENXIO ? std::string("nothing reads from it") : reason(errno));
    }
    const int flags = fcntl(out->fd_, F_GETFL);
    if (flags != -1) fcntl(out->fd_, F_SETFL, flags & ~O_NONBLOCK);
    return out;
  }
#endif
  std::error_code resolve_error;
  fs::path target = fs::absolute(host::file_path(path), resolve_error);
  if (!resolve_error) target = fs::weakly_canonical(target, resolve_error);
  if (resolve_error) return fail(resolve_error.message());
  std::error_code dir_error;
  if (!fs::is_directory(target.parent_path(), dir_error)) {
    return fail("no such directory " + printable(host::path_text(target.parent_path())));
  }
  out->kind_ = Kind::replaced;
  out->target_ = host::path_text(target);
  int open_error = 0;
  out->fd_ = open_temporary(target, out->temporary_, open_error);
  if (out->fd_ < 0) {
    out->temporary_.clear();
    return fail(open_error == EMFILE ? std::string("too many output files") : reason(open_error));
  }
#if !defined(_WIN32)
  // A new file gets the usual permissions; a replaced one keeps its own.
  mode_t mode = 0666;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  fchmod(out->fd_, mode);
#endif
  return out;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && kind_ != Kind::standard_output) os_close(fd_);
  if (!temporary_.empty() && !committed_) {
    os_unlink(temporary_);
    host::release_file(temporary_.c_str());
  }
}

host::Result<void> OutputFile::write(std::string_view text) {
  if (kind_ == Kind::standard_output) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    if (!std::cout) return failure(path_, "standard output failed");
    return {};
  }
  if (fd_ < 0) return failure(path_, "not open");
  while (!text.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 20));
    const auto n = os_write(fd_, text.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(path_, reason(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

host::Result<void> OutputFile::commit() {
  if (kind_ == Kind::standard_output || committed_) return {};
  const int fd = fd_;
  fd_ = -1;
  if (os_close(fd) != 0) return failure(path_, reason(errno));
  if (kind_ == Kind::replaced) {
    std::error_code ec;
    fs::rename(host::file_path(temporary_), host::file_path(target_), ec);
    if (ec) return failure(path_, ec.message());
    host::release_file(temporary_.c_str());
  }
  committed_ = true;
  return {};
}

host::Result<void> Outputs::add(const std::string& option, const std::optional<std::string>& path,
                                const std::vector<std::string>& inputs) {
  if (!path) return {};
  if (path->empty()) return host::Error{"", 0, option + " names an empty path"};
  for (const std::string& input : inputs) {
    if (*path != "-" && same_file(*path, input)) {
      return failure(*path, "it is an input of the run (" + option + " would overwrite it)");
    }
  }
  host::Result<std::unique_ptr<OutputFile>> file = OutputFile::open(*path);
  if (!file) return file.error();
  for (const auto& [other, f] : files_) {
    const bool both_standard = f->target() == "-" && (*file)->target() == "-";
    if (both_standard || (f->target() != "-" && (*file)->target() != "-" &&
                          same_file(f->target(), (*file)->target()))) {
      return host::Error{"", 0,
                         both_standard ? option + " and " + other + " both write to standard output"
                                       : option + " and " + other + " name the same file " + *path};
    }
  }
  files_.emplace_back(option, std::move(*file));
  return {};
}

bool Outputs::uses_standard_output() const {
  return std::any_of(files_.begin(), files_.end(), [](const auto& f) {
    return f.second->kind() == OutputFile::Kind::standard_output;
  });
}

bool Outputs::has(const std::string& option) const {
  return std::any_of(files_.begin(), files_.end(),
                     [&](const auto& f) { return f.first == option; });
}

host::Result<void> Outputs::write(const std::string& option, std::string_view text) {
  for (auto& [name, file] : files_) {
    if (name == option) return file->write(text);
  }
  return {};
}

host::Result<void> Outputs::commit() {
  for (auto& [name, file] : files_) {
    if (auto done = file->commit(); !done) return done;
  }
  return {};
}

host::Result<void> write_file(const std::string& path, std::string_view text,
                              const std::vector<std::string>& inputs) {
  Outputs outputs;
  if (auto added = outputs.add("the output", path, inputs); !added) return added;
  if (auto written = outputs.write("the output", text); !written) return written;
  return outputs.commit();
}

namespace {

// A file's identity: device and inode, or on Windows the volume's serial
// number and the file's index (as NTFS, and Wine, keep them).
struct Identity {
  std::uint64_t device = 0, index = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::string& path) {
  if (path.empty()) return std::nullopt;
#if defined(_WIN32)
  HANDLE h = CreateFileW(host::wide_text(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!got) return std::nullopt;
  return Identity{info.dwVolumeSerialNumber,
                  (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

// The path made absolute with its links resolved, as far as it exists;
// empty when it cannot be.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(host::file_path(path), ec);
  if (!ec) p = fs::weakly_canonical(p, ec);
  if (ec) return {};
  std::string text = host::path_text(p);
#if defined(_WIN32)
  // Names differ in case only on the same file.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return text;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::optional<Identity> ia = identity(a), ib = identity(b);
  if (ia && ib) return *ia == *ib;
  // One of them does not exist (yet): the same name is the same file.
  if (ia || ib) return false;
  const std::string ra = resolved(a), rb = resolved(b);
  return !ra.empty() && ra == rb;
}

std::vector<std::string> module_inputs(const std::string& module) {
  std::vector<std::string> inputs{module};
  std::error_code ec;
  fs::path dir = host::file_path(module).parent_path();
  if (dir.empty()) dir = ".";
  // The module's resource folder: a handful of files; a bound keeps a
  // hostile folder from costing the run.
  constexpr std::size_t most = 10000;
  fs::recursive_directory_iterator it(dir / "res", ec), end;
  for (std::size_t seen = 0; !ec && it != end && seen < most; it.increment(ec), ++seen) {
    std::error_code type_error;
    if (it->is_regular_file(type_error)) inputs.push_back(host::path_text(it->path()));
  }
  return inputs;
}

void keep_standard_streams_open() {
#if !defined(_WIN32)
  // A file past the size limit (ulimit -f) is a write error of one line,
  // not a process killed by SIGXFSZ with its files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // A closed one is given /dev/null, so no file the program opens later
  // takes its number: text meant for standard output never lands in an
  // output file, a channel or a scene.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
#endif
}

}  // namespace tool
