// Temporary: the header rules needed to link network assembly until the header records land.
#include "header_records.hpp"
#include "text.hpp"

namespace quorvale {

// Turns banner and run identifier text into a NetworkHeader: make_header trims and checks the
// banner first, and only if that passes strips the run identifier and stores the counts as given.
Result<std::string> apply_banner_rule(std::string banner) {
    banner.resize(trim_white_space_end(banner).size());
    while (!banner.empty() && banner.back() == '\0') banner.pop_back();
    // The match is case-sensitive, and a banner left empty by the trimming fails it too.
    if (!banner.starts_with("NET")) return fail(CoreError::invalid_banner());
    return banner;
}

std::string apply_run_id_rule(std::string run_id) {
    while (!run_id.empty() && run_id.back() == '\0') run_id.pop_back();
    // Drops one prefix at most: "ID=ID=7" becomes "ID=7", and "ID=" alone becomes empty.
    if (run_id.starts_with("ID=")) run_id.erase(0, 3);
    return run_id;
}

Result<NetworkHeader> make_header(std::string banner, std::string run_id, std::uint32_t zones,
                                  std::uint32_t nodes, std::uint32_t links,
                                  std::uint32_t node_recs, bool left_drive) {
    auto checked = apply_banner_rule(std::move(banner));
    if (!checked) return fail(std::move(checked.error()));
    return NetworkHeader{std::move(*checked), apply_run_id_rule(std::move(run_id)), zones, nodes,
                         links, node_recs, left_drive};
}

}  // namespace quorvale
