// Files the tool writes, as users expect them to be written:
//  - "-" is standard output (so is a path that names the file standard
//    output already goes to);
//  - a path that is not a regular file (a device, a FIFO, a terminal) is
//    written in place and stays what it is;
//  - a regular file, or a path that names none yet, is written whole through
//    a temporary file in the same directory (the directory of the file a
//    symbolic link points at) that replaces it only at the end; a signal
//    that ends the program (host/held_files.h), or a crash of the child
//    process that writes it, removes the temporary file, so no partial file
//    survives.
// Outputs are opened before the work starts, so a path that cannot be
// written is found before anything runs. An output is never one of the
// run's inputs nor another output, compared as files (device and inode),
// not as names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace tool {

class OutputFile {
 public:
  enum class Kind { standard_output, in_place, replaced };

  // Opens the output `path`; the error names the path and says why it
  // cannot be written.
  static host::Result<std::unique_ptr<OutputFile>> open(const std::string& path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The file that is written: the path with its links resolved, or "-".
  const std::string& target() const { return target_; }
  // The temporary file of a replaced output (empty otherwise).
  const std::string& temporary() const { return temporary_; }

  // Writes `text` out; for a replaced file, into the temporary file.
  host::Result<void> write(std::string_view text);
  // Puts a replaced file in place; closes the others.
  host::Result<void> commit();

 private:
  OutputFile() = default;
  Kind kind_ = Kind::replaced;
  std::string path_;
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// The output files of one run, each named by the option that asked for it.
// All are checked and opened before the run, and written and put in place
// together at its end.
class Outputs {
 public:
  // Opens `path` for `option` (nothing when the option was not given).
  // Refused: an empty path, a path that is one of `inputs` or that another
  // output names, and a second output to standard output.
  host::Result<void> add(const std::string& option, const std::optional<std::string>& path,
                         const std::vector<std::string>& inputs);
  bool empty() const { return files_.empty(); }
  // True when an output goes to standard output: the program's text then
  // goes to standard error.
  bool uses_standard_output() const;
  bool has(const std::string& option) const;

  // Writes each output's text; on a failure nothing is put in place.
  host::Result<void> write(const std::string& option, std::string_view text);
  host::Result<void> commit();

 private:
  std::vector<std::pair<std::string, std::unique_ptr<OutputFile>>> files_;
};

// Opens, writes and commits one output file that is none of `inputs`. The
// error names the path.
host::Result<void> write_file(const std::string& path, std::string_view text,
                              const std::vector<std::string>& inputs = {});

// Whether `a` and `b` name the same file: the same device and inode (volume
// and file index on Windows) when both exist, the same resolved name when
// neither does yet. Never throws; an empty path is no file.
bool same_file(const std::string& a, const std::string& b);

// The files a module brings to a run: its file and those of its res/ folder.
std::vector<std::string> module_inputs(const std::string& module);

// Opens /dev/null on standard input, output or error when one is closed, so
// that no file opened later takes its number, and makes a file past the
// size limit a write error rather than a signal. Called first in main.
void keep_standard_streams_open();

}  // namespace tool
