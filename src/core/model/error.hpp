// The one error value of the core: a kind with its payload and an optional byte offset.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale {

// The kinds in their fixed order, from the one table of kinds (error_kinds.inc).
enum class ErrorKind : std::uint8_t {
#define QUORVALE_ERROR_KIND(kind, python_class, offset) kind,
#include "error_kinds.inc"
};

// Every kind, in order.
inline constexpr ErrorKind kErrorKinds[] = {
#define QUORVALE_ERROR_KIND(kind, python_class, offset) ErrorKind::kind,
#include "error_kinds.inc"
};

inline constexpr int kErrorKindCount = static_cast<int>(std::size(kErrorKinds));

std::string_view kind_name(ErrorKind kind);

// A fixed name is one of a small set of constant words (record names, type words, structural
// column names); callers pass string literals or other static storage, never temporaries.
using FixedName = std::string_view;

class CoreError {
  public:
    static CoreError io(std::string detail);
    static CoreError unexpected_eof();
    static CoreError invalid_record_length(FixedName record, std::uint32_t length);
    static CoreError invalid_banner();
    static CoreError invalid_text_record(FixedName record, std::string detail);
    static CoreError invalid_par(std::string detail);
    static CoreError unexpected_record_tag(FixedName expected, std::array<std::uint8_t, 4> got);
    static CoreError invalid_schema(FixedName record, std::string detail);
    static CoreError invalid_spdcap(std::string detail);
    static CoreError invalid_rle(std::string detail);
    static CoreError invalid_tag(std::uint8_t tag);
    static CoreError sub_record_overflow(std::uint64_t declared, std::uint64_t consumed);
    static CoreError field_not_found(std::string name);
    static CoreError field_type_mismatch(std::string name, FixedName expected, FixedName actual);
    static CoreError invalid_structural_id(FixedName column, std::string detail);
    static CoreError column_length_mismatch(std::string column, std::uint64_t expected,
                                            std::uint64_t actual);
    static CoreError missing_structural_column(FixedName name);
    static CoreError row_count_mismatch(FixedName what, std::uint64_t expected,
                                        std::uint64_t actual);
    static CoreError duplicate_field_name(std::string name);
    static CoreError reserved_field_name(FixedName name);
    static CoreError value_out_of_range(std::string detail);

    // Re-raise with a position in the input: same kind and payload, the given offset.
    CoreError at(std::uint64_t offset) &&;

    ErrorKind kind() const { return data_->kind; }
    std::string_view kind_name() const { return quorvale::kind_name(data_->kind); }
    std::optional<std::uint64_t> offset() const { return data_->offset; }
    // "at byte offset {offset}: " + kind_message() when an offset is present.
    std::string message() const;
    std::string kind_message() const;

    // Payload accessors; which ones are meaningful depends on the kind.
    const std::string& text() const { return data_->text; }
    FixedName fixed() const { return data_->fixed; }
    FixedName fixed2() const { return data_->fixed2; }
    std::uint64_t number() const { return data_->number; }
    std::uint64_t number2() const { return data_->number2; }
    const std::array<std::uint8_t, 4>& bytes() const { return data_->bytes; }

  private:
    struct Data {
        ErrorKind kind;
        std::optional<std::uint64_t> offset;
        std::string text;  // detail, or a caller-supplied name
        FixedName fixed;   // record / expected / column / what / reserved name
        FixedName fixed2;  // actual type word
        std::uint64_t number = 0;
        std::uint64_t number2 = 0;
        std::array<std::uint8_t, 4> bytes{};
    };
    explicit CoreError(ErrorKind kind);

    // One owning pointer keeps Result<T> small on the success path.
    std::unique_ptr<Data> data_;
};

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

[[nodiscard]] inline std::unexpected<CoreError> fail(CoreError error) {
    return std::unexpected<CoreError>(std::move(error));
}

}  // namespace quorvale

// Passing a failure on to the caller.  A function cannot return from the function that called it,
// so these two are macros; each evaluates its expression once.
//
// QV_TRY(expr): `expr` gives a Status or a Result; when it failed, the enclosing function (which
// returns a Status or any Result) returns its error.
//     QV_TRY(sink.write(frame));
//
// QV_ASSIGN_OR_RETURN(lhs, expr): the same, and on success moves the value into `lhs`, a new
// variable or an existing one (a type with a comma in it is written `auto`).  It expands to
// several statements: give it a line of its own, never the unbraced body of an if or a loop.
//     QV_ASSIGN_OR_RETURN(Payload payload, reader.read_record("NET"));
//     QV_ASSIGN_OR_RETURN(info.speed_table, read_table(reader, "SPD", kSpdTag, true));
//
// Every function that returns a Status or a Result is [[nodiscard]], so that a failure is
// never dropped unseen.
#define QV_TRY(...)                                                              \
    do {                                                                         \
        if (auto qv_try_result_ = (__VA_ARGS__); !qv_try_result_) [[unlikely]] { \
            return ::quorvale::fail(std::move(qv_try_result_).error());          \
        }                                                                        \
    } while (false)

#define QV_ASSIGN_OR_RETURN(lhs, ...) \
    QV_ASSIGN_OR_RETURN_WITH_(QV_CONCAT_(qv_assigned_, __LINE__), lhs, __VA_ARGS__)
#define QV_ASSIGN_OR_RETURN_WITH_(result, lhs, ...)         \
    auto result = (__VA_ARGS__);                            \
    if (!result) [[unlikely]]                               \
        return ::quorvale::fail(std::move(result).error()); \
    lhs = std::move(*result)
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
#define QV_CONCAT_INNER_(a, b) a##b
