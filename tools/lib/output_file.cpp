/*
 * Decides where an output goes, takes its text and makes it final only on commit. OutputFile::open
 * chooses between standard output, a device or pipe written in place, and a regular file, whose
 * text goes to a temporary that commit renames over the target. An OutputFile destroyed without a
 * successful commit removes its temporary, and a signal handler does the same on an interruption
 * through a table of name pointers. Outputs keeps files under the option that asked for them and
 * refuses clashes; write_file runs open, write and commit for one text.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "host/paths.h"
#include "safe_text.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tool {
namespace fs = std::filesystem;
namespace {

#if defined(_WIN32)
int os_write(int fd, const char* data, unsigned size) { return _write(fd, data, size); }
int os_close(int fd) { return _close(fd); }
int os_unlink(const char* path) { return _unlink(path); }
#else
ssize_t os_write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int os_close(int fd) { return ::close(fd); }
int os_unlink(const char* path) { return ::unlink(path); }
#endif

// --- temporary files removed on an interruption -------------------------------

// The handler may only read these slots and unlink what they name; a slot is
// filled before its file exists and emptied after it is gone or renamed.
constexpr std::size_t max_temporaries = 16;
// A slot points into the owner's string and holds no copy, so that string must not be moved or
// reallocated until its slot is released. A fixed array of atomics lets the handler work without
// locks or allocation.
std::atomic<const char*> temporaries[max_temporaries];

extern "C" void remove_temporaries(int signal_number) {
  for (std::atomic<const char*>& slot : temporaries) {
    if (const char* path = slot.load()) os_unlink(path);
  }
  // Raising the signal again with its default action makes the process end as interrupted, which
  // is what a calling shell expects to see.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

bool hold_temporary(const char* path) {
  // The handlers are installed once, with the first temporary; a run that writes only to standard
  // output or in place leaves the signals alone.
  static const bool installed = [] {
    std::signal(SIGINT, remove_temporaries);
    std::signal(SIGTERM, remove_temporaries);
    return true;
  }();
  (void)installed;
  for (std::atomic<const char*>& slot : temporaries) {
    const char* empty = nullptr;
    // The exchange succeeds only on an empty slot, so two threads cannot claim the same one.
    if (slot.compare_exchange_strong(empty, path)) return true;
  }
  return false;
}

void release_temporary(const char* path) {
  for (std::atomic<const char*>& slot : temporaries) {
    // Slots are matched by pointer, not by text, so the caller must pass the same c_str() it
    // registered. The variable is set anew for each slot because a failed exchange overwrites it.
    const char* held = path;
    slot.compare_exchange_strong(held, nullptr);
  }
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
  // The extension is dropped and case ignored: nul.txt gives the stem nul, then NUL, which
  // matches.
  std::string stem = fs::path(path).stem().string();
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
  // Device and inode together identify a file whatever its name, so /dev/stdout or the file that
  // standard output is redirected to is recognised. Stream 1 is tried first and wins when both
  // streams share a file.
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
  // The temporary lives in the target's own folder because a rename replaces a file in one step
  // only within one file system.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string stem = "." + target.filename().string() + ".";
#if defined(_WIN32)
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = (dir / (stem + std::to_string(_getpid()) + "-" + std::to_string(++serial) + ".partial"))
               .string();
    if (!hold_temporary(name.c_str())) {
      error = EMFILE;
      return -1;
    }
    const int fd =
        _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) return fd;
    error = errno;
    // Released before the next attempt, which assigns a new text to the string the slot points
    // into.
    release_temporary(name.c_str());
    if (error != EEXIST) return -1;
  }
  return -1;
#else
  std::string pattern = (dir / (stem + "XXXXXX")).string();
  name = pattern;  // the slot points at `name`, which mkstemp fills in place
  if (!hold_temporary(name.c_str())) {
    error = EMFILE;
    return -1;
  }
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = errno;
    release_temporary(name.c_str());
  }
  return fd;
#endif
}

}  // namespace

host::Result<std::unique_ptr<OutputFile>> OutputFile::open(const std::string& path) {
  auto fail = [&](const std::string& why) { return failure(path, why); };
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->path_ = path;
  if (path.empty()) return fail("an empty file name");
  if (path == "-") {
    out->kind_ = Kind::standard_output;
    out->target_ = "-";
    return out;
  }
#if defined(_WIN32)
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  const bool exists = !ec && fs::exists(status);
  const bool device = windows_device_name(path);
  if (device || (exists && !fs::is_regular_file(status) && !fs::is_directory(status))) {
    out->kind_ = Kind::in_place;
    out->target_ = path;
    out->fd_ = _open(path.c_str(), _O_WRONLY | _O_BINARY);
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
  // Only a missing file is acceptable here; a refused permission or a path through a non-directory
  // is reported at once.
  if (!exists && errno != ENOENT) return fail(reason(errno));
  if (!exists) {
    // stat follows links and lstat does not, so a name that only lstat finds is a link whose
    // target is missing.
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
    out->fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out->fd_ < 0) {
      return fail(errno == ENXIO ? std::string("nothing reads from it") : reason(errno));
    }
    // Non-blocking mode was wanted only for the opening; with it left on, a write to a full pipe
    // would fail instead of waiting for the reader.
    const int flags = fcntl(out->fd_, F_GETFL);
    if (flags != -1) fcntl(out->fd_, F_SETFL, flags & ~O_NONBLOCK);
    return out;
  }
#endif
  std::error_code resolve_error;
  // Links are resolved so that the rename replaces the file a link leads to and not the link
  // itself. It also gives Outputs::add one spelling per file to compare.
  const fs::path target = fs::weakly_canonical(fs::absolute(path), resolve_error);
  if (resolve_error) return fail(resolve_error.message());
  std::error_code dir_error;
  if (!fs::is_directory(target.parent_path(), dir_error)) {
    return fail("no such directory " + printable(target.parent_path().string()));
  }
  out->kind_ = Kind::replaced;
  out->target_ = target.string();
  int open_error = 0;
  out->fd_ = open_temporary(target, out->temporary_, open_error);
  if (out->fd_ < 0) {
    // With no name left, the destructor neither unlinks nor releases anything.
    out->temporary_.clear();
    return fail(open_error == EMFILE ? std::string("too many output files") : reason(open_error));
  }
#if !defined(_WIN32)
  // A new file gets the usual permissions; a replaced one keeps its own.
  mode_t mode = 0666;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 turns 0666
    // into 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  // Needed because mkstemp creates the file readable and writable by its owner alone.
  fchmod(out->fd_, mode);
#endif
  return out;
}

OutputFile::~OutputFile() {
  // Closed before the unlink, since Windows does not delete a file that is open this way.
  if (fd_ >= 0 && kind_ != Kind::standard_output) os_close(fd_);
  if (!temporary_.empty() && !committed_) {
    os_unlink(temporary_.c_str());
    release_temporary(temporary_.c_str());
  }
}

host::Result<void> OutputFile::write(std::string_view text) {
  if (kind_ == Kind::standard_output) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed on each write so that a closed pipe or full disk shows up in the check below.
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
    // The system may take fewer bytes than offered; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

host::Result<void> OutputFile::commit() {
  if (kind_ == Kind::standard_output || committed_) return {};
  const int fd = fd_;
  // Forgotten before the close, so that the destructor cannot close the descriptor a second time
  // if this one fails.
  fd_ = -1;
  // Closing can report a delayed write error, so it comes before the rename: on failure the old
  // target stays as it was and the destructor removes the temporary.
  if (os_close(fd) != 0) return failure(path_, reason(errno));
  if (kind_ == Kind::replaced) {
    std::error_code ec;
    fs::rename(temporary_, target_, ec);
    if (ec) return failure(path_, ec.message());
    release_temporary(temporary_.c_str());
  }
  committed_ = true;
  return {};
}

host::Result<void> Outputs::add(const std::string& option, const std::optional<std::string>& path,
                                const std::vector<std::string>& inputs) {
  if (!path) return {};
  for (const std::string& input : inputs) {
    if (*path != "-" && same_file(*path, input)) {
      return failure(*path, "it is an input of the run (" + option + " would overwrite it)");
    }
  }
  host::Result<std::unique_ptr<OutputFile>> file = OutputFile::open(*path);
  if (!file) return file.error();
  for (const auto& [other, f] : files_) {
    // On a clash the newly opened file is destroyed on return, which removes its temporary and
    // leaves the target untouched. A dash and /dev/stdout clash too, as both have the target "-".
    if (f->target() == (*file)->target()) {
      return host::Error{"", 0,
                         f->target() == "-"
                             ? option + " and " + other + " both write to standard output"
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
  // An option that was not given has no file, and its text is dropped as a success.
  return {};
}

host::Result<void> Outputs::commit() {
  // Files are committed in the order they were added, up to the first failure; those before it are
  // already replaced and stay so.
  for (auto& [name, file] : files_) {
    if (auto done = file->commit(); !done) return done;
  }
  return {};
}

host::Result<void> write_file(const std::string& path, std::string_view text) {
  host::Result<std::unique_ptr<OutputFile>> file = OutputFile::open(path);
  if (!file) return file.error();
  // An early return here destroys the file uncommitted, so a regular target keeps its old content.
  if (auto written = (*file)->write(text); !written) return written;
  return (*file)->commit();
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Compares the files themselves and so sees through hard and symbolic links, but it needs them
  // to exist. For an output not yet made, the resolved paths below decide: out/../a.json equals
  // a.json.
  if (fs::equivalent(a, b, ec) && !ec) return true;
  std::error_code ea, eb;
  const fs::path pa = fs::weakly_canonical(fs::absolute(a), ea);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b), eb);
  return !ea && !eb && pa == pb;
}

}  // namespace tool
