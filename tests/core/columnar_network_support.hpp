// Core networks as the columnar writers take them: views over their columns, laid out as Arrow
// lays them out, and networks of many rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "column_view_support.hpp"
#include "core/io/writer.hpp"
#include "core/model/network.hpp"
#include "network_test_support.hpp"

namespace quorvale::column_test {

using net_test::make_network;

inline std::vector<std::string> texts_of(const StringValues& column) {
    return {column.begin(), column.end()};
}

inline std::vector<double> numbers_of(const NumericValues& column) {
    return {column.begin(), column.end()};
}

// Views over the columns of a table, each in `layout` and chunked as `sizes` says.
struct TableViews {
    // The table holds pointers into this vector's heap storage. Moving the struct keeps them
    // valid, while a copy's table would still point at the source's views.
    std::vector<ColumnView> views;
    ColumnarTable table;
};

// Puts the identifier columns first and the field columns after them, so field f is view
// ids.size() + f. The column data is copied into the store, which must outlive the result. Sizes
// {2} over five rows give chunks of 2 and 3, and over two rows a chunk of 2 and an empty one.
inline TableViews views_of(Store& store, std::span<const IdColumn* const> ids, const Table& source,
                           TextLayout layout, std::vector<std::uint64_t> sizes) {
    TableViews out;
    out.views.reserve(ids.size() + source.columns().size());
    for (const IdColumn* column : ids) {
        out.views.push_back(int32s(store, {column->begin(), column->end()}, sizes));
    }
    for (const Column& column : source.columns()) {
        if (const NumericValues* numbers = column.numeric()) {
            out.views.push_back(doubles(store, numbers_of(*numbers), sizes));
        } else {
            out.views.push_back(texts(store, layout, texts_of(*column.strings()), sizes));
        }
    }
    out.table.rows = source.row_count();
    // Addresses are taken only after the last push_back, when the vector can no longer reallocate
    // and leave them dangling.
    for (std::size_t i = 0; i < ids.size(); ++i) out.table.structural.push_back(&out.views[i]);
    for (std::size_t f = 0; f < source.columns().size(); ++f) {
        const Column& column = source.columns()[f];
        // Counted in bytes; stays 0 for a numeric column and for a text column without rows.
        std::uint64_t longest = 0;
        if (const StringValues* texts = column.strings()) {
            for (std::string_view text : *texts)
                longest = std::max<std::uint64_t>(longest, text.size());
        }
        out.table.fields.push_back({&out.views[ids.size() + f], column.type(), longest});
    }
    return out;
}

// The columns of a whole network as views, and the network as the columnar writers take it.
class Columnar {
  public:
    // Nodes and links get different text layouts and chunk sizes, so one network covers both. Only
    // a reference to the network is kept, so it must outlive this object.
    explicit Columnar(const Network& network) : network_(network) {
        const IdColumn* node_ids[] = {&network.node_table.ids};
        const IdColumn* link_ids[] = {&network.link_table.a, &network.link_table.b};
        nodes_ = views_of(store_, node_ids, network.node_table.table, TextLayout::views, {2});
        links_ = views_of(store_, link_ids, network.link_table.table, TextLayout::offsets32, {1});
    }

    // The tables point at views in nodes_ and links_, whose buffers belong to store_, so the
    // result is usable only while this object lives.
    ColumnarNetwork network() const {
        return {network_.header,
                network_.speed_table,
                network_.capacity_table,
                network_.node_table.table.schema(),
                nodes_.table,
                network_.link_table.table.schema(),
                links_.table,
                highest_node_number(network_.node_table.ids, network_.link_table.a,
                                    network_.link_table.b)};
    }

  private:
    const Network& network_;
    Store store_;
    TableViews nodes_;
    TableViews links_;
};

// Many links of two numbers and a text, enough for many blocks on every thread count.
inline Network many_links(std::size_t rows, std::uint16_t text_size = 20) {
    net_test::NetworkParts parts;
    parts.ids = {1, 2};
    NumericValues length;
    NumericValues speed;
    StringValues names;
    for (std::size_t r = 0; r < rows; ++r) {
        // Even rows run from node 1 to 2 and odd rows from 2 to 1.
        parts.a.push_back(1 + static_cast<std::int32_t>(r % 2));
        parts.b.push_back(2 - static_cast<std::int32_t>(r % 2));
        length.push_back(static_cast<double>(r) / 8.0);
        speed.push_back(r % 3 == 0 ? 0.0 : 50.0);
        // Texts have at most 10 bytes ("street 976"), within the default width of 20; rows 0, 5,
        // 10 and so on are empty.
        names.push_back(r % 5 == 0 ? "" : "street " + std::to_string(r % 977));
    }
    parts.link_fields = {net_test::numeric_field("length"), net_test::numeric_field("speed"),
                         net_test::string_field("name", text_size)};
    parts.link_columns.emplace_back(std::move(length));
    parts.link_columns.emplace_back(std::move(speed));
    parts.link_columns.emplace_back(std::move(names));
    auto network = make_network(std::move(parts));
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result. A failure does not stop the test, which goes on with an empty Network.
    EXPECT_TRUE(network) << network.error().message();
    return network ? std::move(*network) : Network{};
}

}  // namespace quorvale::column_test
