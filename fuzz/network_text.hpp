// A plain-text picture of a network, every value of it, so that two networks compare with a
// readable difference: shared by the core tests and the fuzz targets.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "core/model/error.hpp"
#include "core/model/network.hpp"

namespace quorvale::network_text {

inline void describe_number(std::string& out, double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    out += text;
}

// The brackets keep an empty text visible, as " []", and show spaces at either end of a value.
inline void describe_text(std::string& out, std::string_view text) {
    out += " [";
    out += text;
    out += "]";
}

// Walks the schema rather than the columns, so a field is named even when its column is missing.
// The number printed is the field's own index, not its position here.
inline void describe_table(std::string& out, const char* what, const Table& table) {
    for (std::size_t i = 0; i < table.schema().size(); ++i) {
        const FieldDefinition& field = table.schema()[i];
        out += what;
        out += " #" + std::to_string(field.index) + " " + field.name + " ";
        out += field_type_word(field.field_type);
        if (field.field_type == FieldType::string)
            out += "(" + std::to_string(field.max_size) + ")";
        out += " =";
        // Without this check, a table with fewer columns than fields would be indexed past its
        // end.
        if (i >= table.columns().size()) {
            out += " <no column>\n";
            continue;
        }
        const Column& column = table.columns()[i];
        if (const NumericValues* numbers = column.numeric()) {
            for (double v : *numbers) {
                out += ' ';
                describe_number(out, v);
            }
        } else if (const TextViews* views = column.text_views()) {
            // Views and owned strings print alike, so two columns with equal texts match however
            // they are stored.
            for (std::size_t r = 0; r < views->size(); ++r) describe_text(out, (*views)[r]);
        } else {
            for (const std::string_view text : *column.strings()) describe_text(out, text);
        }
        out += '\n';
    }
}

inline void describe_ids(std::string& out, const char* what, const IdColumn& ids) {
    out += what;
    out += " =";
    for (std::int32_t id : ids) out += " " + std::to_string(id);
    out += '\n';
}

inline void describe_lookup(std::string& out, const char* what, const LookupTable& table) {
    out += what;
    out += " =";
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Only positive zero is left out: negative zero is printed, and so is NaN, which never
        // equals 0. The printed index keeps positions clear, so {0, 2.5} gives " [1]2.5".
        if (table[i] == 0 && !std::signbit(table[i])) continue;
        out += " [" + std::to_string(i) + "]";
        describe_number(out, table[i]);
    }
    out += '\n';
}

// Every value of a network, one line per column; zero table entries are left out.
inline std::string describe(const Network& n) {
    const NetworkHeader& h = n.header;
    std::string out = "banner [" + h.banner + "] run [" + h.run_id + "] zones " +
                      std::to_string(h.zones) + " nodes " + std::to_string(h.nodes) + " links " +
                      std::to_string(h.links) + " node_recs " + std::to_string(h.node_recs) +
                      (h.left_drive ? " left\n" : " right\n");
    describe_lookup(out, "speed", n.speed_table);
    describe_lookup(out, "capacity", n.capacity_table);
    describe_ids(out, "N", n.node_table.ids);
    // The row count has its own line because a table without fields prints no columns that would
    // show it.
    out += "node rows " + std::to_string(n.node_table.table.row_count()) + "\n";
    describe_table(out, "node", n.node_table.table);
    describe_ids(out, "A", n.link_table.a);
    describe_ids(out, "B", n.link_table.b);
    out += "link rows " + std::to_string(n.link_table.table.row_count()) + "\n";
    describe_table(out, "link", n.link_table.table);
    return out;
}

// Everything a read gives, as text: the network, or the error with its kind, offset and message.
inline std::string outcome(const Result<Network>& result) {
    if (!result) {
        const CoreError& e = result.error();
        // An absent offset reads "none", which keeps it distinct from offset 0.
        return "error " + std::string(e.kind_name()) + " offset " +
               (e.offset() ? std::to_string(*e.offset()) : std::string("none")) + ": " +
               e.message();
    }
    return "network\n" + describe(*result);
}

}  // namespace quorvale::network_text
