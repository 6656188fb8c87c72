#include "data_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/model/checked_math.hpp"
#include "row_codec.hpp"
#include "tagged_values.hpp"
#include "text.hpp"

namespace quorvale {

namespace rows {

// Kept out of line, and out of the compiler's view of its callers, where the compiler allows it.
#if defined(__clang__)
[[gnu::noinline]]
#elif defined(__GNUC__)
[[gnu::noipa]]
#endif
void copy_bytes(void* to, const void* from, std::size_t count) {
    std::memcpy(to, from, count);
}

}  // namespace rows

std::string_view tag_name(const Tag& tag) {
    std::string_view name(reinterpret_cast<const char*>(tag.data()), tag.size());
    return name.substr(0, std::min(name.find('\0'), name.find(' ')));
}

CoreError row_too_long_error(const Tag& tag, std::size_t row, std::size_t length) {
    std::string detail(tag_name(tag));
    detail += " row ";
    append_decimal(detail, row);
    detail += " is ";
    append_decimal(detail, length);
    detail += " bytes long, which exceeds the maximum of 32767 bytes";
    return CoreError::value_out_of_range(std::move(detail));
}

}  // namespace quorvale
