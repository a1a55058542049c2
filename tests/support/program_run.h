// A program of this build run as a script runs it: its standard output,
// its standard error (through a file) and its exit status, with line ends
// as the program wrote them on either platform.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host/paths.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace support {

struct Ran {
  int status = -1;  // the exit status; -1 when a signal ended the program (Linux)
  std::string out;
  std::string err;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path as the platform's shell writes it.
inline std::string native(std::string path) {
#if defined(_WIN32)
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

inline std::string quoted(const std::string& path) { return "\"" + native(path) + "\""; }

// Runs `program` with `arguments` (already quoted where needed), after the
// shell's `prefix` ("ulimit -v N; "), its standard error going to the file
// `err`.
inline Ran run_program(const std::string& program, const std::string& arguments,
                       const std::string& err, const std::string& prefix = "") {
  const std::string command = prefix + quoted(program) + " " + arguments + " 2>" + quoted(err);
  Ran ran;
#if defined(_WIN32)
  // cmd /c takes the line's outer quotes off. The line is UTF-8: the wide
  // call passes a path with any character whole.
  std::FILE* pipe = _wpopen(host::wide_text("\"" + command + "\"").c_str(), L"rb");
#else
  std::FILE* pipe = popen(command.c_str(), "r");
#endif
  if (!pipe) return ran;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    ran.out.append(buffer, n);
  }
#if defined(_WIN32)
  ran.status = _pclose(pipe);
#else
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  ran.err = read_text(err);
  for (std::string* text : {&ran.out, &ran.err}) {
    for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
  }
  return ran;
}

#if defined(_WIN32)
// Runs `program` with `arguments` (after the shell's `prefix`), its
// standard output a pipe of which this process reads `lines` lines and
// then closes its end (0: at once, before the program writes), its
// standard error into the file `err`: the program's exit status.
inline int run_into_closed_pipe(const std::string& program, const std::string& arguments,
                                const std::string& err, int lines, const std::string& prefix = "") {
  const std::string command = prefix + quoted(program) + " " + arguments + " 2>" + quoted(err);
  std::FILE* pipe = _wpopen(host::wide_text("\"" + command + "\"").c_str(), L"rb");
  if (!pipe) return -1;
  for (int seen = 0; seen < lines;) {
    const int c = std::fgetc(pipe);
    if (c == EOF) break;
    seen += c == '\n';
  }
  return _pclose(pipe);
}
#endif

}  // namespace support
