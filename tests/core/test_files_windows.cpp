// What only Windows has: files held without sharing, names that are UTF-16 but not Unicode text,
// and the error texts of the wide-character API.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "core/format/text.hpp"
#include "core/io/reader.hpp"
#include "core/io/writer.hpp"
#include "core/platform/platform.hpp"
#include "network_test_support.hpp"
#include "scratch_files.hpp"

namespace quorvale {
namespace {

using scratch::path_from_utf8;

std::string because(DWORD code) {
    return ": " + platform::describe(platform::SystemError{static_cast<int>(code)});
}

// A handle as a program holds a file that it keeps to itself (no FILE_SHARE_* flags).
class ExclusiveHandle {
  public:
    explicit ExclusiveHandle(const std::filesystem::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~ExclusiveHandle() {
        if (is_open()) ::CloseHandle(handle_);
    }
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

TEST(FilesOnWindows, AFileHeldWithoutSharingIsAnIoErrorAndStaysAsItWas) {
    const scratch::ScratchDir dir;
    const std::string path = dir / "locked.qvn";
    const Bytes old_bytes = {1, 2, 3};
    scratch::write_file(path_from_utf8(path), old_bytes);
    auto network = net_test::make_network(net_test::rich_parts());
    ASSERT_TRUE(network);
    {
        const ExclusiveHandle holder(path_from_utf8(path));
        ASSERT_TRUE(holder.is_open());
        auto read = read_network(ByteSource::file(path));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "I/O error: cannot open " + quorvale::quoted(path) +
                                              because(ERROR_SHARING_VIOLATION));
        auto written = write_network_to_file(*network, path);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "I/O error: cannot create " + quorvale::quoted(path) +
                                                 because(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(scratch::read_file(path_from_utf8(path)), old_bytes);
}

TEST(FilesOnWindows, PathsThatAreNotUtf8AreInvalidNames) {
    const scratch::ScratchDir dir;
    // A stray byte, an overlong form of '/', a truncated sequence.
    for (const char* name : {"bad\xFF.qvn", "bad\xC0\xAF.qvn", "bad\xE6\x9D"}) {
        const std::string path = scratch::utf8_of(dir.path()) + "\\" + name;
        SCOPED_TRACE(quorvale::quoted(path));
        auto read = read_network(ByteSource::file(path));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(),
                  "I/O error: cannot open " + quorvale::quoted(path) + because(ERROR_INVALID_NAME));
    }
}

// A Windows name may hold a UTF-16 surrogate without its partner, which is no Unicode text;
// Python passes such a name on as the three bytes of the surrogate's code point.
TEST(FilesOnWindows, NamesWithALoneSurrogateAsPythonEncodesThem) {
    const scratch::ScratchDir dir;
    std::wstring name = L"lone ";
    name.push_back(static_cast<wchar_t>(0xD800));
    name += L".qvn";
    const std::filesystem::path wide = dir.path() / name;
    const std::string path = scratch::utf8_of(dir.path()) + "\\lone \xED\xA0\x80.qvn";
    auto network = net_test::make_network(net_test::rich_parts());
    ASSERT_TRUE(network);

    const HANDLE probe = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        // The core hands the name over as it is and reports what the system says of it.
        const DWORD refusal = ::GetLastError();
        auto written = write_network_to_file(*network, path);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(),
                  "I/O error: cannot create " + quorvale::quoted(path) + because(refusal));
        GTEST_SKIP() << "this file system holds no such name: "
                     << platform::describe(platform::SystemError{static_cast<int>(refusal)});
    }
    ::CloseHandle(probe);
    ASSERT_TRUE(::DeleteFileW(wide.c_str()));

    auto bytes = write_network_to_bytes(*network);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(write_network_to_file(*network, path));
    EXPECT_EQ(scratch::read_file(wide), *bytes);
    auto read = read_network(ByteSource::file(path));
    EXPECT_TRUE(read) << read.error().message();
}

TEST(FilesOnWindows, HiddenFilesAreWrittenOver) {
    const scratch::ScratchDir dir;
    const std::string path = dir / "hidden.qvn";
    scratch::write_file(path_from_utf8(path), {1, 2, 3});
    ASSERT_TRUE(::SetFileAttributesW(path_from_utf8(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
    auto network = net_test::make_network(net_test::rich_parts());
    ASSERT_TRUE(network);
    ASSERT_TRUE(write_network_to_file(*network, path));
    auto bytes = write_network_to_bytes(*network);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(scratch::read_file(path_from_utf8(path)), *bytes);
}

TEST(FilesOnWindows, DescriptionsAreTheSystemsOwn) {
    const std::string text = platform::describe(platform::SystemError{ERROR_FILE_NOT_FOUND});
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(platform::describe(platform::SystemError{0x2000FFFF}), "Windows error 536936447");
}

}  // namespace
}  // namespace quorvale
