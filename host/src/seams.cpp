#include "seams.h"

namespace host::detail {

bool read_resource_strings(const std::filesystem::path&, std::map<std::int32_t, std::string>&,
                           std::string&) {
  return true;
}

bool find_description(const std::filesystem::path&, const std::string&, std::string&) {
  return true;
}

bool decode_image_file(const std::filesystem::path&, Image&, std::string& error) {
  error = "no image decoder";
  return false;
}

}  // namespace host::detail
