// What must hold for any input, however hostile, given to the reader, run on one thread as
// _quorvale runs it: shared by the mutation test and the fuzz target.  Each read ends in a value
// or in an error of a kind the decoders document, with an offset exactly where that kind carries
// one; the information read, the whole read, the selected read and the sequential oracle agree
// with each other; and a network that was read can be written and read back, or its write is
// refused without touching an existing file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/reader.hpp"
#include "core/io/writer.hpp"
#include "network_text.hpp"
#include "tests/oracle/sequential_reader.hpp"

namespace quorvale::reader_checks {

// The reader as _quorvale runs it: on the calling thread alone.
inline ReadOptions one_thread() {
    ReadOptions options;
    options.threads = 1;
    return options;
}

enum class Offset { always, never, either };

// Whether a read attaches an offset to each kind, by the table of kinds.
inline constexpr Offset kOffsetOfKind[] = {
#define QUORVALE_ERROR_KIND(kind, python_class, offset) Offset::offset,
#include "core/model/error_kinds.inc"
};

struct KindRule {
    ErrorKind kind;
    bool in_head;  // may come from the first seven records
};

// The kinds a read of bytes may end in.
inline constexpr KindRule kDecodeKinds[] = {
    {ErrorKind::unexpected_eof, true},       {ErrorKind::invalid_record_length, true},
    {ErrorKind::invalid_banner, true},       {ErrorKind::invalid_text_record, true},
    {ErrorKind::invalid_par, true},          {ErrorKind::unexpected_record_tag, true},
    {ErrorKind::invalid_schema, true},       {ErrorKind::invalid_spdcap, true},
    {ErrorKind::invalid_rle, true},          {ErrorKind::invalid_tag, false},
    {ErrorKind::field_type_mismatch, false}, {ErrorKind::invalid_structural_id, false},
    {ErrorKind::row_count_mismatch, false},  {ErrorKind::value_out_of_range, false},
    {ErrorKind::field_not_found, false},
};

// Empty when the error is one the reader may give for `size` bytes of input.
inline std::string check_error(const CoreError& e, std::size_t size, bool head_only,
                               bool selected) {
    const std::string what = std::string(e.kind_name()) + " \"" + e.message() + "\"";
    const KindRule* rule = nullptr;
    for (const KindRule& r : kDecodeKinds) {
        if (r.kind == e.kind()) rule = &r;
    }
    if (rule == nullptr || (head_only && !rule->in_head) ||
        (e.kind() == ErrorKind::field_not_found && !selected)) {
        return "unexpected kind: " + what;
    }
    const Offset offset = kOffsetOfKind[static_cast<std::size_t>(e.kind())];
    if (e.offset() ? offset == Offset::never : offset == Offset::always) {
        return "offset wrongly present or absent: " + what;
    }
    if (e.offset() && *e.offset() > size) return "offset past the input: " + what;
    const std::string prefix =
        e.offset() ? "at byte offset " + std::to_string(*e.offset()) + ": " : std::string();
    if (e.message() != prefix + e.kind_message() || e.kind_message().empty()) {
        return "malformed message: " + what;
    }
    return {};
}

// Rows, columns and counts agree with each other and with the header.
inline std::string check_shape(const Network& n) {
    const Table& nodes = n.node_table.table;
    const Table& links = n.link_table.table;
    if (nodes.row_count() != n.node_table.ids.size() || nodes.row_count() != n.header.node_recs ||
        links.row_count() != n.link_table.a.size() || links.row_count() != n.link_table.b.size() ||
        links.row_count() != n.header.links) {
        return "row counts disagree";
    }
    for (const Table* table : {&nodes, &links}) {
        if (table->columns().size() != table->schema().size()) return "column count disagrees";
        for (std::size_t i = 0; i < table->columns().size(); ++i) {
            const FieldDefinition& field = table->schema()[i];
            const Column& column = table->columns()[i];
            if (field.index != i || column.type() != field.field_type ||
                column.size() != table->row_count()) {
                return "column " + field.name + " disagrees with its field";
            }
            if (const StringValues* texts = column.strings()) {
                for (const std::string_view text : *texts) {
                    if (text.size() > field.max_size) return "text over max_size in " + field.name;
                }
            }
        }
    }
    for (const IdColumn* ids : {&n.node_table.ids, &n.link_table.a, &n.link_table.b}) {
        for (std::int32_t id : *ids) {
            if (id < 1) return "identifier below 1";
        }
    }
    return {};
}

inline bool same_column(const Column& x, const Column& y) {
    if (x.type() != y.type() || x.size() != y.size()) return false;
    if (const NumericValues* a = x.numeric()) {
        const NumericValues* b = y.numeric();
        return a->empty() || std::memcmp(a->data(), b->data(), a->size() * sizeof(double)) == 0;
    }
    return *x.strings() == *y.strings();
}

// The selected columns are the whole read's columns of the same names.
inline std::string check_selected(const Network& whole, const Network& selected) {
    const std::pair<const Table*, const Table*> tables[] = {
        {&whole.node_table.table, &selected.node_table.table},
        {&whole.link_table.table, &selected.link_table.table}};
    for (const auto& [all, some] : tables) {
        for (std::size_t i = 0; i < some->schema().size(); ++i) {
            auto column = all->column(some->schema()[i].name);
            if (!column || !same_column(**column, some->columns()[i])) {
                return "selected column " + some->schema()[i].name + " differs";
            }
        }
    }
    if (whole.node_table.ids.span().size() != selected.node_table.ids.size() ||
        whole.link_table.a.size() != selected.link_table.a.size()) {
        return "selected read found other rows";
    }
    return {};
}

// What the file holds before each rewrite to a file; a refused write must leave it so.
inline constexpr std::string_view kExistingFile = "an existing file, not a network\n";

inline std::optional<Bytes> file_bytes(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    Bytes out;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        out.insert(out.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return out;
}

inline bool put_file(const std::string& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// The same network written over an existing file: the same bytes as the byte target, or the same
// refusal with the file as it was.
inline std::string check_rewrite_to_file(const Network& n, const Result<Bytes>& bytes,
                                         const std::string& path) {
    if (!put_file(path, kExistingFile)) return "cannot prepare the scratch file " + path;
    auto status = write_network_to_file(n, path);
    const std::optional<Bytes> after = file_bytes(path);
    if (!after) return "cannot read back the scratch file " + path;
    if (status.has_value() != bytes.has_value()) return "file and byte rewrites disagree";
    if (status) {
        if (*after != *bytes) return "rewritten file differs from the rewritten bytes";
        return {};
    }
    if (status.error().message() != bytes.error().message()) {
        return "file and byte rewrites fail differently";
    }
    if (!std::equal(after->begin(), after->end(), kExistingFile.begin(), kExistingFile.end())) {
        return "a refused rewrite changed the existing file: " + status.error().message();
    }
    return {};
}

// A network that was read writes out (unless a row grew past what a row can hold) and reads
// back with the same schemas, identifiers and texts.  Numbers may legitimately move by the
// encoder's decimal snapping, so they are only compared in count.  With a scratch path, the same
// write to a file over an existing one gives the same bytes or leaves that file alone.
inline std::string check_rewrite(const Network& n, const std::string& scratch_path = {},
                                 std::size_t* rewritten_size = nullptr) {
    auto bytes = write_network_to_bytes(n);
    if (!scratch_path.empty()) {
        if (auto bad = check_rewrite_to_file(n, bytes, scratch_path); !bad.empty()) return bad;
    }
    if (!bytes) {
        if (bytes.error().kind() == ErrorKind::value_out_of_range) return {};
        return "rewrite failed: " + bytes.error().message();
    }
    if (rewritten_size != nullptr) *rewritten_size = bytes->size();
    auto again = read_network(ByteSource::buffer(std::move(*bytes)), one_thread());
    if (!again) return "rewritten network does not read: " + again.error().message();
    if (again->node_table.ids.span().size() != n.node_table.ids.size() ||
        !std::equal(n.node_table.ids.begin(), n.node_table.ids.end(),
                    again->node_table.ids.begin()) ||
        !std::equal(n.link_table.a.begin(), n.link_table.a.end(), again->link_table.a.begin()) ||
        !std::equal(n.link_table.b.begin(), n.link_table.b.end(), again->link_table.b.begin())) {
        return "rewritten identifiers differ";
    }
    const std::pair<const Table*, const Table*> tables[] = {
        {&n.node_table.table, &again->node_table.table},
        {&n.link_table.table, &again->link_table.table}};
    for (const auto& [before, after] : tables) {
        if (before->schema().size() != after->schema().size()) return "rewritten schema differs";
        for (std::size_t i = 0; i < before->schema().size(); ++i) {
            const FieldDefinition& x = before->schema()[i];
            const FieldDefinition& y = after->schema()[i];
            if (x.name != y.name || x.field_type != y.field_type || x.max_size != y.max_size) {
                return "rewritten field " + x.name + " differs";
            }
            const Column& cx = before->columns()[i];
            const Column& cy = after->columns()[i];
            if (cx.type() != cy.type() || cx.size() != cy.size() ||
                (cx.strings() && *cx.strings() != *cy.strings())) {
                return "rewritten column " + x.name + " differs";
            }
        }
    }
    return {};
}

// A selection drawn from `control`: some fields of each schema, and a name that is not there
// when the high bits ask for one.
inline oracle::FieldSelection selection_from(const NetworkInfo& info, std::uint8_t control,
                                             bool& bogus) {
    oracle::FieldSelection selection;
    for (std::size_t i = 0; i < info.node_schema.size(); ++i) {
        if ((control >> (i % 3)) & 1) selection.node_names.push_back(info.node_schema[i].name);
    }
    for (std::size_t i = 0; i < info.link_schema.size(); ++i) {
        if ((control >> (3 + i % 3)) & 1) selection.link_names.push_back(info.link_schema[i].name);
    }
    // The reader accepts attribute fields named like a structural column; those are found.
    bogus = ((control & 0x40) && info.node_schema.find("N") == nullptr) ||
            ((control & 0x80) && info.link_schema.find("absent") == nullptr);
    if (control & 0x40) selection.node_names.insert(selection.node_names.begin(), "N");
    if (control & 0x80) selection.link_names.push_back("absent");
    return selection;
}

// The same names for the reader.
inline ReadOptions selected_fields(const oracle::FieldSelection& selection) {
    ReadOptions options = one_thread();
    options.node_fields = selection.node_names;
    options.link_fields = selection.link_names;
    return options;
}

// Empty when the reader's outcome is the oracle's.
inline std::string check_oracle(const Result<Network>& got, const Result<Network>& expected) {
    const std::string x = network_text::outcome(got);
    const std::string y = network_text::outcome(expected);
    return x == y ? std::string() : "the reader gives\n" + x + "\nwhere the oracle gives\n" + y;
}

// How a check runs and what it found, for limits a caller sets on top of the rules here.
struct CheckOptions {
    std::string scratch_path;  // where rewrites to a file go; empty for none
};
struct InputFacts {
    std::size_t rewritten_size = 0;  // the rewritten file's size; 0 if not rewritten
};

// Every read of one input; the first broken rule, or an empty text.
inline std::string check_input(const Bytes& input, std::uint8_t control,
                               const CheckOptions& options = {}, InputFacts* facts = nullptr) {
    const std::size_t size = input.size();
    auto info = read_network_info(ByteSource::buffer(input));
    auto whole = read_network(ByteSource::buffer(input), one_thread());
    if (auto bad = check_oracle(whole, oracle::read_network(ByteSource::buffer(input)));
        !bad.empty()) {
        return "whole read: " + bad;
    }

    if (!info) {
        if (auto bad = check_error(info.error(), size, true, false); !bad.empty()) {
            return "info read: " + bad;
        }
        if (whole || whole.error().message() != info.error().message()) {
            return "whole read disagrees with a failed info read";
        }
        return {};
    }
    if (!whole) {
        if (auto bad = check_error(whole.error(), size, false, false); !bad.empty()) {
            return "whole read: " + bad;
        }
    } else {
        if (whole->header.banner != info->header.banner ||
            whole->header.node_recs != info->header.node_recs ||
            whole->speed_table != info->speed_table) {
            return "whole read disagrees with the info read";
        }
        if (auto bad = check_shape(*whole); !bad.empty()) return "whole read: " + bad;
        std::size_t rewritten_size = 0;
        if (auto bad = check_rewrite(*whole, options.scratch_path, &rewritten_size); !bad.empty()) {
            return bad;
        }
        if (facts != nullptr) facts->rewritten_size = rewritten_size;
    }

    bool bogus = false;
    const oracle::FieldSelection selection = selection_from(*info, control, bogus);
    auto selected = read_network(ByteSource::buffer(input), selected_fields(selection));
    if (auto bad =
            check_oracle(selected, oracle::read_network(ByteSource::buffer(input), &selection));
        !bad.empty()) {
        return "selected read: " + bad;
    }
    if (!selected) {
        if (auto bad = check_error(selected.error(), size, false, true); !bad.empty()) {
            return "selected read: " + bad;
        }
        if (bogus != (selected.error().kind() == ErrorKind::field_not_found)) {
            return "selected read: field_not_found wrongly given or missed";
        }
        // Skipping checks less than decoding, so a failed selection fails the whole read too.
        if (whole && !bogus) return "selected read failed where the whole read did not";
        return {};
    }
    if (bogus) return "selected read found an absent name";
    if (auto bad = check_shape(*selected); !bad.empty()) return "selected read: " + bad;
    if (whole) return check_selected(*whole, *selected);
    return {};
}

// For an input whose declared tables are too large to hold: the head, then every row walked with
// no attribute field selected.
inline std::string check_input_rows_only(const Bytes& input) {
    const std::size_t size = input.size();
    auto info = read_network_info(ByteSource::buffer(input));
    if (!info) {
        if (auto bad = check_error(info.error(), size, true, false); !bad.empty()) {
            return "info read: " + bad;
        }
        return {};
    }
    auto rows = read_network(ByteSource::buffer(input), selected_fields({}));
    if (!rows) {
        if (auto bad = check_error(rows.error(), size, false, false); !bad.empty()) {
            return "read without fields: " + bad;
        }
        return {};
    }
    if (rows->header.node_recs != info->header.node_recs) {
        return "read without fields disagrees with the info read";
    }
    if (auto bad = check_shape(*rows); !bad.empty()) return "read without fields: " + bad;
    return {};
}

}  // namespace quorvale::reader_checks
