/*
 * Tests how records are framed: a four-byte little-endian length that counts itself, then the
 * payload. Helpers read a number of records from a buffer, a file or a pipe, noting each payload
 * and the reader's offset after it, and stop at the first error, so tests can compare whole runs.
 * The writing tests send payloads through write_record into an OutputSink, which must be finished
 * before its bytes are taken. Failures while reading carry the offset of the length or payload at
 * fault, whereas failures to open or create carry none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/format/framing.hpp"
#include "head_test_support.hpp"
#include "pipe_support.hpp"
#include "scratch_files.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using head_test::concat;
using head_test::framed;
using head_test::length_prefix;
using head_test::SourceKind;
using head_test::SourceOf;
using head_test::TempFile;

// One successful read: the payload and the reader's position just behind it, which is where the
// next length begins.
struct Step {
    Bytes payload;
    std::uint64_t offset_after;
};

// Reads records until the first error; returns what was read and the error.
struct ReadOutcome {
    std::vector<Step> steps;
    // Stays empty when all the requested reads succeed.
    std::optional<CoreError> error;
};

// Open failures are only noted with EXPECT_TRUE, since the fatal ASSERT macros cannot be used in a
// function that returns a value. src is declared before reader and so outlives it.
ReadOutcome read_all(const Bytes& input, SourceKind kind, int records) {
    SourceOf src(input, kind);
    auto reader = RecordReader::open(std::move(src.source));
    EXPECT_TRUE(reader.has_value());
    ReadOutcome out;
    for (int i = 0; i < records; ++i) {
        auto payload = reader->read_record("NET");
        if (!payload) {
            out.error = std::move(payload.error());
            break;
        }
        // Copies the bytes into the step, so the result does not depend on the payload object,
        // which ends with this pass of the loop.
        out.steps.push_back(
            {Bytes(payload->bytes().begin(), payload->bytes().end()), reader->offset()});
    }
    return out;
}

// Runs each TEST_P below once on a memory buffer and once on a file, so both sources must give the
// same payloads, offsets and errors.
class RecordReaderTest : public testing::TestWithParam<SourceKind> {};

INSTANTIATE_TEST_SUITE_P(Sources, RecordReaderTest,
                         testing::Values(SourceKind::buffer, SourceKind::file),
                         [](const auto& info) { return head_test::source_kind_name(info.param); });

struct FrameErrorCase {
    const char* label;
    Bytes input;
    int records;  // how many reads to attempt
    ErrorKind kind;
    std::uint64_t offset;
    // Null where only the kind and the offset are compared.
    const char* message;
};

// A bad or cut length is reported where the length starts, a cut payload where the payload starts,
// four bytes later. For example, framed("abcd") fills bytes 0 to 7, so a second record cut in its
// length fails at 8 and one cut in its payload at 12. In the large case framed("ab") takes 6
// bytes, which puts the cut payload at 10.
TEST_P(RecordReaderTest, FramingErrorsCarryTheirOffsets) {
    const Bytes big(20000, 0x5A);
    Bytes cut_large = concat({framed("ab"), framed(big)});
    cut_large.pop_back();
    const std::vector<FrameErrorCase> cases = {
        {"empty", {}, 1, ErrorKind::unexpected_eof, 0, "at byte offset 0: unexpected end of file"},
        {"one byte", {0x08}, 1, ErrorKind::unexpected_eof, 0, nullptr},
        {"three bytes", {0x08, 0, 0}, 1, ErrorKind::unexpected_eof, 0, nullptr},
        {"length 0", length_prefix(0), 1, ErrorKind::invalid_record_length, 0, nullptr},
        {"length 2", concat({length_prefix(2), bytes_of("xyz")}), 1,
         ErrorKind::invalid_record_length, 0,
         "at byte offset 0: invalid NET record length: 2 bytes (minimum 4)"},
        {"length 3", length_prefix(3), 1, ErrorKind::invalid_record_length, 0, nullptr},
        {"length one past the input", concat({length_prefix(9), bytes_of("abcd")}), 1,
         ErrorKind::unexpected_eof, 4, nullptr},
        {"largest length", concat({length_prefix(0xFFFFFFFF), bytes_of("abcd")}), 1,
         ErrorKind::unexpected_eof, 4, "at byte offset 4: unexpected end of file"},
        {"second record cut in its length", concat({framed("abcd"), {0x05, 0x00}}), 2,
         ErrorKind::unexpected_eof, 8, nullptr},
        {"second record cut in its payload", concat({framed("abcd"), length_prefix(6), {1}}), 2,
         ErrorKind::unexpected_eof, 12, nullptr},
        {"large record cut short", cut_large, 2, ErrorKind::unexpected_eof, 10, nullptr},
        {"bad length after a large record", concat({framed(big), length_prefix(1)}), 2,
         ErrorKind::invalid_record_length, 20004, nullptr},
    };
    for (const FrameErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        ReadOutcome out = read_all(c.input, GetParam(), c.records);
        ASSERT_TRUE(out.error.has_value());
        // The error has to come from the last read attempted; the records before it must still be
        // delivered whole.
        EXPECT_EQ(out.steps.size(), static_cast<std::size_t>(c.records - 1));
        EXPECT_EQ(out.error->kind(), c.kind);
        EXPECT_EQ(out.error->offset(), c.offset);
        if (c.message != nullptr) {
            EXPECT_EQ(out.error->message(), c.message);
        }
        if (c.kind == ErrorKind::invalid_record_length) {
            // The record name handed to read_record travels in the error and fills the "invalid
            // NET record length" text.
            EXPECT_EQ(out.error->fixed(), "NET");
        }
    }
}

TEST_P(RecordReaderTest, ReadsRecordsOfEverySizeAndAdvancesTheOffset) {
    // Sizes around the 8 KiB read buffer, so payloads straddle its refills.
    std::vector<Bytes> payloads = {Bytes{},        bytes_of("END\0"), Bytes(8188, 1), Bytes(3, 2),
                                   Bytes(8192, 3), Bytes(70000, 4),   Bytes(1, 5)};
    // Overwrites every seventh byte with a value that depends on record and position, so bytes
    // from the wrong place show up. In record 4, position 7 gets 4 * 31 + 7 = 131; larger sums
    // wrap at 256.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        for (std::size_t j = 0; j < payloads[i].size(); j += 7) {
            payloads[i][j] = static_cast<std::uint8_t>(i * 31 + j);
        }
    }
    Bytes input;
    for (const Bytes& p : payloads) input = concat({input, framed(p)});
    // Whatever follows the last record asked for is never looked at.
    input = concat({input, length_prefix(1), bytes_of("junk")});

    ReadOutcome out = read_all(input, GetParam(), static_cast<int>(payloads.size()));
    ASSERT_FALSE(out.error.has_value()) << out.error->message();
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // The four length bytes count towards the offset, so even the empty first payload moves it
        // from 0 to 4.
        offset += payloads[i].size() + 4;
        EXPECT_EQ(out.steps[i].payload, payloads[i]) << "record " << i;
        EXPECT_EQ(out.steps[i].offset_after, offset) << "record " << i;
    }
}

// Tries a file in a directory that does not exist, then the directory itself. Both must fail in
// open() rather than at the first read, and since no byte was reached there is no offset to
// report.
TEST(RecordReaderSource, OpenFailuresAreIoWithoutOffset) {
    const scratch::ScratchDir dir;
    for (const std::string& path :
         {dir / "missing-dir/missing.qvn", scratch::utf8_of(dir.path())}) {
        SCOPED_TRACE(path);
        auto reader = RecordReader::open(ByteSource::file(path));
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind(), ErrorKind::io);
        EXPECT_FALSE(reader.error().offset().has_value());
        EXPECT_TRUE(reader.error().message().starts_with("I/O error: "))
            << reader.error().message();
    }
}

// A pipe gives no size; its payload grows as the bytes arrive.
class PipeSource : public testing::Test {
  protected:
    // Does the same as read_all, but with the bytes fed through a pipe. Feeding is started before
    // the path is opened, and a failed open skips the loop and leaves an outcome with neither
    // steps nor error.
    ReadOutcome read_through_pipe(Bytes input, int records) {
        pipe_test::TestPipe pipe;
        EXPECT_FALSE(pipe.path().empty()) << "no pipe could be made";
        pipe.feed(std::move(input));
        auto reader = RecordReader::open(ByteSource::file(pipe.path()));
        EXPECT_TRUE(reader) << reader.error().message();
        ReadOutcome out;
        for (int i = 0; reader && i < records; ++i) {
            auto payload = reader->read_record("NET");
            if (!payload) {
                out.error = std::move(payload.error());
                break;
            }
            out.steps.push_back(
                {Bytes(payload->bytes().begin(), payload->bytes().end()), reader->offset()});
        }
        // Every case takes all the bytes, so the writer is done or about to be.
        pipe.wait();
        return out;
    }
};

TEST_F(PipeSource, ReadsPayloadsLargerThanOneGrowthStep) {
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ReadOutcome out = read_through_pipe(concat({framed("ab"), framed(big)}), 2);
    ASSERT_FALSE(out.error.has_value()) << out.error->message();
    ASSERT_EQ(out.steps.size(), 2u);
    EXPECT_EQ(out.steps[1].payload, big);
    // The first frame is 2 + 4 bytes and the second 200000 + 4, so the reader ends at 200010.
    EXPECT_EQ(out.steps[1].offset_after, 6u + 200004u);
}

// The length promises almost 4 GiB but only 100 payload bytes arrive. The error names the
// payload's start at 4, not the point 104 where the stream ran out, just as for sources of known
// size.
TEST_F(PipeSource, CorruptLengthEndsAtThePayloadStart) {
    ReadOutcome out = read_through_pipe(concat({length_prefix(0xFFFFFFFF), Bytes(100, 1)}), 1);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(out.error->offset(), 4u);
}

// Payloads shorter than a tag are filled up with zeros for the message, so "EN" is shown as 0x45,
// 0x4E, 0x00, 0x00. The offset passed in, 40 here, goes into the error unchanged.
TEST(ExpectTag, ReportsTheFirstFourBytesFoundAtTheGivenOffset) {
    struct Case {
        Bytes payload;
        Tag tag;
        const char* name;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{},
         kEndTag,
         "END",
         "at byte offset 40: unexpected record tag: expected END, got [0x00, 0x00, 0x00, 0x00]"},
        {bytes_of("EN"), kEndTag, "END",
         "at byte offset 40: unexpected record tag: expected END, got [0x45, 0x4E, 0x00, 0x00]"},
        {Bytes{'N', 'V', 'R', 0, '1'}, kNvrTag, "NVR",
         "at byte offset 40: unexpected record tag: expected NVR, got [0x4E, 0x56, 0x52, 0x00]"},
        {Bytes{'L', 'N', 'K', 0, 1, 2}, kNodTag, "NOD",
         "at byte offset 40: unexpected record tag: expected NOD, got [0x4C, 0x4E, 0x4B, 0x00]"},
    };
    for (const Case& c : cases) {
        Status s = expect_tag(c.payload, c.tag, c.name, 40);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), ErrorKind::unexpected_record_tag);
        EXPECT_EQ(s.error().message(), c.message);
    }
    // The fourth byte counts: NVR matches with a space there, while the table above has it refused
    // with a zero. END matches with a zero. Bytes after the fourth, such as the '1', play no part.
    EXPECT_TRUE(expect_tag(Bytes{'N', 'V', 'R', ' ', '1'}, kNvrTag, "NVR", 9));
    EXPECT_TRUE(expect_tag(Bytes{'E', 'N', 'D', 0}, kEndTag, "END", 9));
}

// Takes the sink by value because finishing uses it up. finish() comes before take_bytes(), so the
// result is the completed output.
Bytes write_pieces(OutputSink sink, const std::vector<Bytes>& payloads) {
    for (const Bytes& p : payloads) EXPECT_TRUE(write_record(sink, p));
    EXPECT_TRUE(sink.finish());
    return sink.take_bytes();
}

// An empty payload still gives a record, of length 4 for the length field itself. The four bytes
// of END give 8; the explicit size keeps the closing NUL in the view.
TEST(WriteRecord, FramesPayloads) {
    EXPECT_EQ(write_pieces(OutputSink::to_bytes(0), {Bytes{}}), (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(write_pieces(OutputSink::to_bytes(0), {bytes_of(std::string_view("END\0", 4))}),
              (Bytes{0x08, 0, 0, 0, 0x45, 0x4E, 0x44, 0x00}));
}

// With its four length bytes this payload would need 4294967296, one more than 32 bits can hold.
// The span claims that size over a single byte, so write_record must refuse before it touches the
// data.
TEST(WriteRecord, RefusesAPayloadTooLongToFrame) {
    OutputSink sink = OutputSink::to_bytes(0);
    const std::uint8_t byte = 0;
    // Only the size is looked at before the refusal; the bytes are never read.
    Status s = write_record(sink, std::span<const std::uint8_t>(&byte, 4294967292ull));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::value_out_of_range);
    EXPECT_FALSE(s.error().offset().has_value());
    EXPECT_NE(s.error().message().find("4294967292"), std::string::npos) << s.error().message();
    ASSERT_TRUE(sink.finish());
    // The refusal leaves nothing behind, not even a length, so the output still ends at a record
    // boundary.
    EXPECT_TRUE(sink.take_bytes().empty());
}

TEST(OutputSinkTest, FileAndByteTargetsReceiveTheSameBytes) {
    // Pieces that fit the buffer, fill it exactly, and exceed it, in an order that forces flushes.
    std::vector<Bytes> payloads = {
        bytes_of("small"), Bytes(8188, 1),  Bytes(8000, 2), Bytes(8192, 3),
        bytes_of("x"),     Bytes(30000, 4), Bytes{}};
    Bytes expected;
    for (const Bytes& p : payloads) expected = concat({expected, framed(p)});

    // The 16 passed to to_bytes is far below the total size and must not limit the output.
    EXPECT_EQ(write_pieces(OutputSink::to_bytes(16), payloads), expected);

    TempFile file(bytes_of("previous contents that must go away, longer than the new ones"));
    auto sink = OutputSink::to_file(file.path());
    ASSERT_TRUE(sink);
    for (const Bytes& p : payloads) ASSERT_TRUE(write_record(*sink, p));
    ASSERT_TRUE(sink->finish());
    EXPECT_EQ(file.read(), expected);
}

// The sink goes out of scope without finish(), and its destructor still passes the buffered record
// on to the file. The inner block matters, because the file may only be read after the sink is
// gone.
TEST(OutputSinkTest, AbandonedFileSinkKeepsWhatReachedTheBuffer) {
    TempFile file;
    {
        auto sink = OutputSink::to_file(file.path());
        ASSERT_TRUE(sink);
        ASSERT_TRUE(write_record(*sink, bytes_of("abc")));
    }
    EXPECT_EQ(file.read(), framed("abc"));
}

TEST(OutputSinkTest, CreateFailureIsIoWithoutOffset) {
    const scratch::ScratchDir dir;
    for (const std::string& path : {dir / "missing-dir/out.qvn", scratch::utf8_of(dir.path())}) {
        SCOPED_TRACE(path);
        auto sink = OutputSink::to_file(path);
        ASSERT_FALSE(sink);
        EXPECT_EQ(sink.error().kind(), ErrorKind::io);
        EXPECT_FALSE(sink.error().offset().has_value());
    }
    // A failed create must leave the file system alone: no missing parent is made, and the
    // directory given as a path is still a directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing-dir"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

}  // namespace
}  // namespace quorvale
