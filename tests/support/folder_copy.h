// The built plug-in folder (module file and res/) copied to a folder of its
// own, to be broken; removed again at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace support {

class FolderCopy {
 public:
  // `within`: a folder (UTF-8) the copy is made in, under the temporary one.
  explicit FolderCopy(const std::string& within = "") {
    namespace fs = std::filesystem;
    static int serial = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    top_ = fs::temp_directory_path() /
           ("tolvane-folder-" + std::to_string(stamp) + "-" + std::to_string(++serial));
    dir_ = within.empty() ? top_ : top_ / fs::path(std::u8string(within.begin(), within.end()));
    fs::create_directories(dir_.parent_path());
    fs::copy(fs::path(TOLVANE_MODULE_FILE).parent_path(), dir_, fs::copy_options::recursive);
  }
  ~FolderCopy() {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
  FolderCopy(const FolderCopy&) = delete;
  FolderCopy& operator=(const FolderCopy&) = delete;

  std::string module() const { return (dir_ / "tolvane.cdl").string(); }
  // The folder of the copy, and a path in it as UTF-8 text.
  const std::filesystem::path& dir() const { return dir_; }
  std::string utf8(const std::string& relative) const {
    const std::u8string text =
        (dir_ / std::filesystem::path(std::u8string(relative.begin(), relative.end()))).u8string();
    return std::string(text.begin(), text.end());
  }
  // A file under res/ ("tolvane.tif", "description/Ttolvane.res").
  std::filesystem::path file(const std::string& relative) const { return dir_ / "res" / relative; }
  void remove(const std::string& relative) const { std::filesystem::remove(file(relative)); }
  // Removes the whole res/ folder.
  void remove_resources() const { std::filesystem::remove_all(dir_ / "res"); }
  std::string read(const std::string& relative) const {
    std::ifstream in(file(relative), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void write(const std::string& relative, const std::string& bytes) const {
    std::ofstream(file(relative), std::ios::binary) << bytes;
  }
  // Replaces the first occurrence of `from` in the file.
  void replace(const std::string& relative, const std::string& from, const std::string& to) const {
    std::string text = read(relative);
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    write(relative, text.replace(at, from.size(), to));
  }

 private:
  std::filesystem::path top_;
  std::filesystem::path dir_;
};

}  // namespace support
