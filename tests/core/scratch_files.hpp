// Files and directories for the tests, under the system's temporary directory, named in UTF-8 on
// every system: the core takes paths as UTF-8 bytes on Windows and as native bytes elsewhere,
// where the names these tests make are UTF-8 too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "core/format/header_records.hpp"

namespace quorvale::scratch {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A name no other test run uses at the same time.
inline std::string unique_name(std::string_view stem) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::string name(stem);
    name += '_';
    const std::uint64_t value = generator();
    for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(value >> shift) & 15];
    return name;
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const Bytes& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
}

// A new, empty directory under the temporary directory, removed with all it holds when the
// holder goes.
class ScratchDir {
  public:
    ScratchDir() : path_(std::filesystem::temp_directory_path() / unique_name("quorvale_test")) {
        std::filesystem::create_directories(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    // The path of an entry of the directory (which need not exist), as the core takes it.
    std::string operator/(std::string_view utf8_name) const {
        return utf8_of(path_ / path_from_utf8(utf8_name));
    }

  private:
    std::filesystem::path path_;
};

}  // namespace quorvale::scratch
