/*
 * Parses and builds the payloads of the NET, ID and PAR records, and builds the END payload. On
 * the read side each payload is cut at its first NUL and checked as UTF-8. The banner and run
 * identifier are parsed first, because the PAR parser takes both and passes them with its counts
 * to make_header for the finished header. On the write side prepare_header settles the values
 * known before the rows, par_row_count brings a row count into 32 bits, and the builders turn a
 * header into bytes. The banner and identifier rules are shared by both sides.
 */
#include "header_records.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "text.hpp"

namespace quorvale {

namespace {

// The text of a text record ends at its first NUL; whatever follows is never looked at.
[[nodiscard]] Result<std::string_view> extract_text(std::span<const std::uint8_t> payload,
                                                    FixedName record) {
    // Without a NUL the search returns the end, so the whole payload is text; an empty payload
    // gives an empty text.
    auto nul = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    std::span<const std::uint8_t> text(payload.begin(), nul);
    // Only the bytes before the NUL are checked. The view returned points into the payload, so
    // callers copy what they keep.
    if (!is_valid_utf8(text)) {
        return fail(CoreError::invalid_text_record(record, "payload is not valid UTF-8"));
    }
    return as_text(text);
}

std::string_view strip_trailing_nuls(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

std::string_view strip_id_prefix(std::string_view text) {
    // Removed once at most: "ID=ID=7" becomes "ID=7".
    if (text.starts_with("ID=")) text.remove_prefix(3);
    return text;
}

// Calls `visit` with each token of `text`, tokens being separated by runs of white space.
template <class Visit>
[[nodiscard]] Status for_each_token(std::string_view text, Visit visit) {
    std::size_t pos = 0;
    std::size_t token_start = 0;
    bool in_token = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (pos < text.size()) {
        char32_t cp = 0;
        // The text is valid UTF-8; an invalid byte would count as part of a token.
        const int sequence = utf8_sequence(bytes + pos, text.size() - pos, cp);
        // A result that is not positive still gives, negated, the number of bytes to step over.
        const auto length = static_cast<std::size_t>(sequence > 0 ? sequence : -sequence);
        if (sequence > 0 && is_unicode_white_space(cp)) {
            if (in_token) {
                QV_TRY(visit(text.substr(token_start, pos - token_start)));
                in_token = false;
            }
        } else if (!in_token) {
            token_start = pos;
            in_token = true;
        }
        pos += length;
    }
    // A token that runs up to the end of the text has no white space after it to trigger the visit
    // in the loop.
    if (in_token) return visit(text.substr(token_start));
    return {};
}

struct ParCount {
    std::string_view key;
    std::optional<std::uint32_t> value;
};

void append_par_count(Bytes& out, std::string_view key, std::uint32_t value) {
    std::string text(key);
    text.push_back('=');
    append_decimal(text, value);
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Result<std::string> apply_banner_rule(std::string banner) {
    // Each removal runs once: white space before trailing NULs survives.
    std::string_view text = strip_trailing_nuls(trim_white_space_end(banner));
    if (!text.starts_with("NET")) return fail(CoreError::invalid_banner());
    // Both trims take bytes from the end only, so the view is a prefix of the banner and
    // shortening the string in place is enough.
    banner.resize(text.size());
    return banner;
}

std::string apply_run_id_rule(std::string run_id) {
    // The prefix goes from the front, so the result is copied out rather than cut in place: "ID=7"
    // with a trailing NUL gives "7".
    std::string_view text = strip_id_prefix(strip_trailing_nuls(run_id));
    return std::string(text);
}

Result<std::string> parse_banner_record(std::span<const std::uint8_t> payload) {
    QV_ASSIGN_OR_RETURN(const std::string_view text, extract_text(payload, "NET"));
    return apply_banner_rule(std::string(text));
}

Result<std::string> parse_id_record(std::span<const std::uint8_t> payload) {
    QV_ASSIGN_OR_RETURN(const std::string_view text, extract_text(payload, "ID"));
    return std::string(strip_id_prefix(strip_trailing_nuls(text)));
}

Result<NetworkHeader> parse_par_record(std::span<const std::uint8_t> payload, std::string banner,
                                       std::string run_id) {
    QV_ASSIGN_OR_RETURN(const std::string_view text, extract_text(payload, "PAR"));
    if (!text.starts_with("PAR ")) return fail(CoreError::invalid_par("missing PAR prefix"));

    // The order matters: make_header receives the counts by index below. An empty optional marks a
    // key not seen, which keeps a missing count apart from a count of 0.
    std::array<ParCount, 4> counts = {
        {{"Zones", {}}, {"Nodes", {}}, {"Links", {}}, {"NodeRecs", {}}}};
    bool left_drive = false;
    auto take_token = [&](std::string_view token) -> Status {
        std::size_t eq = token.find('=');
        // A token without "=" is ignored, not an error.
        if (eq == std::string_view::npos) return {};
        std::string_view key = token.substr(0, eq);
        std::string_view value = token.substr(eq + 1);
        if (key == "LeftDrive") {
            // Any value but "1" means false, and the last LeftDrive token wins.
            left_drive = value == "1";
            return {};
        }
        // Keys match exactly, case included. An unknown key falls through without an error, and a
        // repeated key overwrites the earlier count.
        for (ParCount& count : counts) {
            if (key != count.key) continue;
            auto parsed = parse_unsigned_decimal(value, 0xFFFFFFFFu);
            if (!parsed) {
                std::string detail = "invalid ";
                detail.append(key);
                detail.append(" value: ");
                detail.append(value);
                return fail(CoreError::invalid_par(std::move(detail)));
            }
            count.value = static_cast<std::uint32_t>(*parsed);
        }
        return {};
    };
    // Skips the four bytes of "PAR " already checked. The first token that fails ends the parse
    // with its error.
    QV_TRY(for_each_token(text.substr(4), take_token));
    // Runs after all tokens, since they may come in any order; the error names the first key
    // missing in array order.
    for (const ParCount& count : counts) {
        if (!count.value) {
            std::string detail = "missing ";
            detail.append(count.key);
            return fail(CoreError::invalid_par(std::move(detail)));
        }
    }
    return make_header(std::move(banner), std::move(run_id), *counts[0].value, *counts[1].value,
                       *counts[2].value, *counts[3].value, left_drive);
}

Result<NetworkHeader> make_header(std::string banner, std::string run_id, std::uint32_t zones,
                                  std::uint32_t nodes, std::uint32_t links, std::uint32_t node_recs,
                                  bool left_drive) {
    NetworkHeader header;
    QV_ASSIGN_OR_RETURN(header.banner, apply_banner_rule(std::move(banner)));
    header.run_id = apply_run_id_rule(std::move(run_id));
    header.zones = zones;
    header.nodes = nodes;
    header.links = links;
    header.node_recs = node_recs;
    header.left_drive = left_drive;
    return header;
}

Result<PreparedHeader> prepare_header(std::optional<std::string> banner,
                                      std::optional<std::string> run_id, std::uint32_t zones,
                                      bool left_drive) {
    PreparedHeader prepared;
    // Only an absent banner gets the default. One given as an empty string goes through the rule
    // and fails, as it does not start with "NET"; an empty run identifier is kept empty.
    QV_ASSIGN_OR_RETURN(prepared.banner, apply_banner_rule(banner ? std::move(*banner)
                                                                  : std::string(kDefaultBanner)));
    prepared.run_id = run_id ? apply_run_id_rule(std::move(*run_id)) : std::string(kDefaultRunId);
    prepared.zones = zones;
    prepared.left_drive = left_drive;
    return prepared;
}

Result<std::uint32_t> par_row_count(std::string_view table, std::uint64_t rows) {
    // 4294967295 still passes; 4294967296 is the first count refused.
    if (rows <= UINT32_MAX) return static_cast<std::uint32_t>(rows);
    std::string detail(table);
    detail.append(" row count ");
    append_decimal(detail, rows);
    detail.append(" exceeds the maximum of 4294967295 that a network file can hold");
    return fail(CoreError::value_out_of_range(std::move(detail)));
}

Bytes build_banner_payload(const NetworkHeader& header) {
    Bytes out;
    out.reserve(header.banner.size() + 2);
    out.insert(out.end(), header.banner.begin(), header.banner.end());
    // On reading, the text stops at the NUL and the banner rule trims this newline as white space,
    // so neither byte reaches the parsed banner.
    out.push_back(0x0A);
    out.push_back(0x00);
    return out;
}

Bytes build_id_payload(const NetworkHeader& header) {
    // Sized up front and filled in place: "ID=", the identifier, a NUL.
    Bytes out(header.run_id.size() + 4);
    std::memcpy(out.data(), "ID=", 3);
    if (!header.run_id.empty()) {
        std::memcpy(out.data() + 3, header.run_id.data(), header.run_id.size());
    }
    out.back() = 0x00;
    return out;
}

Bytes build_par_payload(const NetworkHeader& header, std::uint32_t max_node,
                        std::uint32_t link_rows, std::uint32_t node_rows) {
    Bytes out;
    // Enough for the longest payload: with four ten-digit counts and the LeftDrive token it takes
    // 87 bytes.
    out.reserve(96);
    constexpr std::string_view kPrefix = "PAR ";
    out.insert(out.end(), kPrefix.begin(), kPrefix.end());
    // Zones comes from the header, the other counts from the arguments. Zones 5, highest node 20,
    // 40 links and 18 node rows give "PAR Zones=5 Nodes=20 Links=40 NodeRecs=18".
    append_par_count(out, "Zones", header.zones);
    out.push_back(' ');
    append_par_count(out, "Nodes", max_node);
    out.push_back(' ');
    append_par_count(out, "Links", link_rows);
    out.push_back(' ');
    append_par_count(out, "NodeRecs", node_rows);
    // Left out when false, which parse_par_record takes as its starting value.
    if (header.left_drive) {
        constexpr std::string_view kLeftDrive = " LeftDrive=1";
        out.insert(out.end(), kLeftDrive.begin(), kLeftDrive.end());
    }
    out.push_back(0x00);
    return out;
}

Bytes build_end_payload() {
    return Bytes{'E', 'N', 'D', 0x00};
}

}  // namespace quorvale
