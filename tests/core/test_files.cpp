// Networks written to files and read from them by path, the same on every system: names in any
// script, files that another handle holds open, a directory where a file is wanted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

Network sample_network() {
    auto network = net_test::make_network(net_test::rich_parts());
    EXPECT_TRUE(network) << network.error().message();
    return std::move(*network);
}

Bytes file_bytes(const Network& network) {
    auto bytes = write_network_to_bytes(network);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? std::move(*bytes) : Bytes();
}

// What reading gives, as text: the network, or the error message.
std::string read_outcome(ByteSource source) {
    auto network = read_network(std::move(source));
    return network ? net_test::describe(*network) : "error: " + network.error().message();
}

TEST(Files, NamesInAnyScript) {
    const scratch::ScratchDir dir;
    const Network network = sample_network();
    const Bytes bytes = file_bytes(network);
    const std::string expected = read_outcome(ByteSource::buffer(bytes));
    const char* const names[] = {
        "plain.qvn",
        "spaces and 'quotes' (1).qvn",
        "réseau d'été.qvn",
        "東京の道路網.qvn",
        "Москва.qvn",
        "bike lanes 🚲.qvn",  // beyond the Basic Multilingual Plane: two UTF-16 units
        "ścieżki/ünïcödé/ναι.qvn",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        std::filesystem::create_directories(path_from_utf8(path).parent_path());
        ASSERT_TRUE(write_network_to_file(network, path));
        // The file carries the name given, not its bytes taken in some other code page.
        EXPECT_EQ(scratch::read_file(path_from_utf8(path)), bytes);
        EXPECT_EQ(read_outcome(ByteSource::file(path)), expected);
        auto info = read_network_info(ByteSource::file(path));
        EXPECT_TRUE(info) << info.error().message();
    }
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()),
                            std::filesystem::recursive_directory_iterator()),
              std::ssize(names) + 2);  // and the two directories of the last name

    // The name of a missing file comes back in its error, with the system's description.
    const std::string missing = dir / "réseau manquant.qvn";
    const std::string prefix = "I/O error: cannot open " + quorvale::quoted(missing) + ": ";
    const std::string message = read_outcome(ByteSource::file(missing));
    ASSERT_TRUE(message.starts_with("error: " + prefix)) << message;
    EXPECT_GT(message.size(), prefix.size() + 7);
    EXPECT_NE(message.back(), '.');
}

// Another handle holding the file open, as an editor or a second reader does, stops neither a
// read nor a write, as long as it shares the file as programs do unless they ask otherwise.
TEST(Files, FilesHeldOpenByAnotherHandle) {
    const scratch::ScratchDir dir;
    const std::string path = dir / "held.qvn";
    const Network first = sample_network();
    const Bytes first_bytes = file_bytes(first);
    auto empty = net_test::make_network(net_test::empty_tables_parts());
    ASSERT_TRUE(empty);
    const Bytes second_bytes = file_bytes(*empty);
    scratch::write_file(path_from_utf8(path), first_bytes);

    {
        std::ofstream writer(path_from_utf8(path), std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        EXPECT_EQ(read_outcome(ByteSource::file(path)),
                  read_outcome(ByteSource::buffer(first_bytes)));
    }
    {
        std::ifstream reader(path_from_utf8(path), std::ios::binary);
        ASSERT_TRUE(reader.is_open());
        ASSERT_TRUE(write_network_to_file(*empty, path));
    }
    EXPECT_EQ(scratch::read_file(path_from_utf8(path)), second_bytes);

    // The core's own handles share the file in the same way: a file that it is reading can be
    // written over, and one that it is writing can be opened for reading.
    auto reader = RecordReader::open(ByteSource::file(path));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->read_record("NET"));
    ASSERT_TRUE(write_network_to_file(first, path));
    EXPECT_EQ(scratch::read_file(path_from_utf8(path)), first_bytes);
    auto sink = OutputSink::to_file(path);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(RecordReader::open(ByteSource::file(path)));
    EXPECT_TRUE(sink->finish());
}

TEST(Files, ADirectoryIsNoFile) {
    const scratch::ScratchDir dir;
    const std::string path = dir / "folder.qvn";
    std::filesystem::create_directory(path_from_utf8(path));
    const std::string because = ": " + platform::describe(platform::directory_error());

    EXPECT_EQ(read_outcome(ByteSource::file(path)),
              "error: I/O error: cannot open " + quorvale::quoted(path) + because);
    auto info = read_network_info(ByteSource::file(path));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "I/O error: cannot open " + quorvale::quoted(path) + because);

    auto written = write_network_to_file(sample_network(), path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::io);
    EXPECT_EQ(written.error().offset(), std::nullopt);
    EXPECT_EQ(written.error().message(),
              "I/O error: cannot create " + quorvale::quoted(path) + because);
    EXPECT_TRUE(std::filesystem::is_directory(path_from_utf8(path)));
    EXPECT_TRUE(std::filesystem::is_empty(path_from_utf8(path)));
}

TEST(Files, SystemDescriptionsEndLikeTheCoreMessages) {
    for (const platform::SystemError error :
         {platform::directory_error(), platform::interrupted_error()}) {
        const std::string text = platform::describe(error);
        SCOPED_TRACE(text);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '.');
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_NE(platform::directory_error(), platform::interrupted_error());
}

}  // namespace
}  // namespace quorvale
