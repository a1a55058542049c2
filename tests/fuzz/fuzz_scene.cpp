// The scene reader on arbitrary text, with the vocabulary of the shipped
// module's resources.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "run/runner.h"
#include "scene/scene_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tool::SceneVocabulary vocabulary =
      tool::folder_vocabulary(std::string(TOLVANE_SOURCE_DIR) + "/plugin", "Ttolvane", "Tolvane")
          .value_or(tool::SceneVocabulary{});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tool::parse_scene(text, "fuzz.json", vocabulary);
  return 0;
}
