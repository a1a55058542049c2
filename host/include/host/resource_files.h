// A module's resource folder, as the host reads it.
//
//   <dir>/res/c4d_symbols.h                         enum of string ids
//   <dir>/res/strings_us/c4d_strings.str            STRINGTABLE { SYMBOL "text"; ... }
//   <dir>/res/description/<Name>.h                  enum of the description's ids
//   <dir>/res/description/<Name>.res                CONTAINER <Name> { ... }
//   <dir>/res/strings_us/description/<Name>.str     STRINGTABLE <Name> { SYMBOL "label"; ... }
//
// Loading checks everything it reads; a file that is not well formed is one
// ResourceError naming the file and line, never a partial result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/result.h"

namespace host {

// Bounds on what the readers accept; anything beyond one of them is one
// malformed error, before the reader spends memory or stack on it.
inline constexpr std::size_t max_resource_file_bytes = 4u << 20;  // per file, as read or parsed
inline constexpr std::size_t max_resource_tokens = 200'000;       // per file
inline constexpr int max_group_depth = 64;  // GROUPs inside one another in a .res

// An Error whose file is the file at fault (the directory for
// no_directory), with what kind of fault it is.
struct ResourceError : Error {
  enum class Kind {
    no_directory,  // the directory given, or its res/ folder, does not exist
    missing_file,  // a file the resources need is absent or cannot be read
    malformed,     // a file is not well formed, or names an unknown symbol
  };
  Kind kind = Kind::malformed;

  ResourceError(Kind kind, std::string file, int line, std::string message)
      : Error{std::move(file), line, std::move(message)}, kind(kind) {}
};

enum class DescriptionType {
  link,
  long_integer,
  real,
  vector,
  boolean,
  string,
  time,
  color,
  filename,
  button,
  static_text,
  separator,
};

// The keyword of the type in a .res file ("LINK", "LONG", ...).
std::string_view description_type_name(DescriptionType type);

// An option of an element as written, `NAME value ...;` or `NAME { a; b; }`,
// with the values as their source text (strings without quotes).
struct DescriptionOption {
  std::string name;
  std::vector<std::string> values;
  int line = 0;
};

// One element of a description that has an id of its own. Groups are not
// elements; an element records the group it sits in.
struct DescriptionElement {
  std::int32_t id = 0;
  std::string symbol;
  DescriptionType type = DescriptionType::long_integer;
  std::string label;                       // from the description's .str
  std::string unit;                        // UNIT, e.g. "METER", "DEGREE"; empty when none
  std::vector<std::string> accept;         // ACCEPT { ... } of a link; empty when none
  std::string group;                       // symbol of the enclosing group; empty at the top
  std::vector<DescriptionOption> options;  // every option, UNIT and ACCEPT included
  int line = 0;                            // line of the element in the .res
};

struct Description {
  std::string name;  // the CONTAINER's symbol, the same as the file name
  std::int32_t id = 0;
  std::string label;  // the label of NAME's symbol; empty without NAME
  std::vector<std::string> includes;
  std::vector<DescriptionElement> elements;  // in file order

  const DescriptionElement* find(std::int32_t id) const;
};

// Parses a C header that declares ids: include guards, `#pragma once` and
// `enum [Name] { A = 1000, B, C = A, };` with implicit increments. `file` is
// the name that errors carry.
Result<std::map<std::string, std::int32_t>, ResourceError> parse_symbol_header(
    std::string_view text, const std::string& file);

// The three texts of one description, each with the name its errors carry.
struct DescriptionSources {
  std::string header_text, header_file;
  std::string res_text, res_file;
  std::string str_text, str_file;

  bool operator==(const DescriptionSources&) const = default;
};

// Parses the description `name` from its sources. Every symbol must be in
// its header (groups may also use the symbols of an included host
// description), every element must have a label, and ids must be unique.
Result<Description, ResourceError> parse_description(const std::string& name,
                                                     const DescriptionSources& sources);

// A loaded resource folder: the module's string table by id, and its
// descriptions, read from disk by name when asked for.
class ResourceDirectory {
 public:
  ResourceDirectory(std::filesystem::path directory, std::map<std::int32_t, std::string> strings);

  const std::filesystem::path& directory() const { return directory_; }
  const std::map<std::int32_t, std::string>& strings() const { return strings_; }
  // The string with the id, or null when the table has none.
  const std::string* string(std::int32_t id) const;

  // Reads and parses res/description/<name>.h and .res and
  // res/strings_us/description/<name>.str. A missing file is MissingFile.
  Result<Description, ResourceError> load_description(const std::string& name) const;

 private:
  std::filesystem::path directory_;
  std::map<std::int32_t, std::string> strings_;
};

// Loads the resources of a module whose folder is `directory`. A directory
// without a res/ folder is NoDirectory, like one that does not exist.
Result<ResourceDirectory, ResourceError> load_resource_directory(
    const std::filesystem::path& directory);

// What a host expects of a registered description: an element with this id
// and type.
struct ExpectedElement {
  std::int32_t id;
  DescriptionType type;
};

// One line for each expected element that the description lacks or declares
// with another type; empty when all are there. Elements beyond the expected
// ones are the description's own business and are not reported.
std::vector<std::string> check_description(const Description& description,
                                           const std::vector<ExpectedElement>& expected);

}  // namespace host
