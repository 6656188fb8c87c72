// Building framed records and temporary files for the tests of the head of a network file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/framing.hpp"
#include "core/model/error.hpp"
#include "scratch_files.hpp"

namespace quorvale::head_test {

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes length_prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// One record: the length (payload + 4, little-endian), then the payload.
inline Bytes framed(std::span<const std::uint8_t> payload) {
    Bytes out = length_prefix(static_cast<std::uint32_t>(payload.size() + 4));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
inline Bytes framed(std::string_view payload) {
    return framed(bytes_of(payload));
}

// The records of the smallest network (no rows, no fields, all-zero tables), byte for byte.
namespace smallest {
using namespace std::string_view_literals;
inline const Bytes kNet = framed("NET PGM=QUORVALE VER=0.2.1\n\0"sv);  // ends at 32
inline const Bytes kId = framed("ID=QUORVALE\0"sv);                    // ends at 48
inline constexpr std::string_view kParText = "PAR Zones=0 Nodes=0 Links=0 NodeRecs=0\0"sv;
inline const Bytes kPar = framed(kParText);  // ends at 91
inline const Bytes kSpd = {0x13, 0,    0,    0,    0x53, 0x50, 0x44, 0x00, 0x0B, 0x00,
                           0x20, 0x80, 0xC0, 0x7B, 0x83, 0x00, 0x7B, 0x83, 0x00};  // ends at 110
inline const Bytes kCap = {0x13, 0,    0,    0,    0x43, 0x41, 0x50, 0x00, 0x0B, 0x00,
                           0x20, 0x80, 0xC0, 0x7B, 0x83, 0x00, 0x7B, 0x83, 0x00};  // ends at 129
inline const Bytes kNvr = framed("NVR 1\0N\0"sv);                                  // ends at 141
inline const Bytes kLvr = framed("LVR 2\0A\0B\0"sv);                               // ends at 155
inline const Bytes kNod = framed("NOD\0"sv);
inline const Bytes kLnk = framed("LNK\0"sv);
inline const Bytes kEnd = framed("END\0"sv);

// The seven head records, 155 bytes, with the PAR text given.
inline Bytes head(std::string_view par = kParText) {
    return concat({kNet, kId, framed(par), kSpd, kCap, kNvr, kLvr});
}
}  // namespace smallest

inline std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file in a directory of its own under the temporary directory, removed when the holder goes.
class TempFile {
  public:
    TempFile() : path_(dir_ / "file") { write({}); }
    explicit TempFile(const Bytes& contents) : TempFile() { write(contents); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

    void write(const Bytes& contents) const {
        scratch::write_file(scratch::path_from_utf8(path_), contents);
    }
    Bytes read() const { return scratch::read_file(scratch::path_from_utf8(path_)); }

  private:
    scratch::ScratchDir dir_;
    std::string path_;
};

enum class SourceKind { buffer, file };

inline const char* source_kind_name(SourceKind kind) {
    return kind == SourceKind::buffer ? "Buffer" : "File";
}

// The same bytes as a byte buffer or as a file; the file lives as long as this holder.
struct SourceOf {
    SourceOf(const Bytes& bytes, SourceKind kind) {
        if (kind == SourceKind::buffer) {
            source = ByteSource::buffer(bytes);
        } else {
            file = std::make_unique<TempFile>(bytes);
            source = ByteSource::file(file->path());
        }
    }
    std::unique_ptr<TempFile> file;
    ByteSource source;
};

}  // namespace quorvale::head_test
