// One description of an entry point's parameters (name, converter, default, whether taken by
// keyword alone), from which come the binding of its arguments, their conversion under the
// parameter's name, and its text signature (the start of its docstring, which CPython shows as
// __text_signature__).  For example:
//
//     constexpr auto kWrite = signature("write", Receiver::self, Slash::yes,
//                                       Param<std::string>{"path", convert_path});
//     // kTextSignature<kWrite>: "write($self, path, /)\n--\n\n"
//
//     PyObject* write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//         Call<kWrite> call;
//         if (!call.bind(args, nargs, kwnames)) return nullptr;
//         std::string path;
//         if (!call.convert<0>(path)) return nullptr;
//         ...
//     }
//
// Conversions run in the order the entry point calls them, which need not be the parameters'.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>

#include "args.hpp"

namespace quorvale::py {

// Turns the argument of `parameter` (null when an optional one was not given) into a C++ value.
// False with an exception set; a TypeError carries the prefix "argument '{parameter}': ".
template <class T>
using Converter = bool (*)(PyObject* value, const char* parameter, T& out);

template <class T>
struct Param {
    using Value = T;
    const char* name;
    Converter<T> convert;
    // The default as the text signature shows it ("None", "False"); null for a required one.
    // Required parameters come before optional ones, among those that may come by position.
    const char* default_text = nullptr;
    // Taken by keyword alone; these come last, and the text signature shows "*" before them.
    bool keyword_only = false;
};

// The same parameter, or every parameter of a tuple, taken by keyword alone.
template <class T>
constexpr Param<T> keyword_only(Param<T> parameter) {
    parameter.keyword_only = true;
    return parameter;
}
template <class... T>
constexpr std::tuple<Param<T>...> keyword_only(std::tuple<Param<T>...> parameters) {
    return std::apply([](auto... parameter) { return std::tuple{keyword_only(parameter)...}; },
                      parameters);
}

// The converter of optional_of<P>.
template <const auto& P>
bool convert_or_none(PyObject* value, const char* parameter,
                     std::optional<typename std::remove_cvref_t<decltype(P)>::Value>& out) {
    if (value == nullptr || value == Py_None) {
        out.reset();
        return true;
    }
    return P.convert(value, parameter, out.emplace());
}

// The parameter P made optional: None (or an absent argument) gives nothing, any other value is
// converted as P converts it.
template <const auto& P>
constexpr auto optional_of() {
    using T = typename std::remove_cvref_t<decltype(P)>::Value;
    return Param<std::optional<T>>{P.name, &convert_or_none<P>, "None", P.keyword_only};
}

// Converts `value`, the argument of `parameter`, under the parameter's name.
template <class T>
bool convert_argument(const Param<T>& parameter, PyObject* value, T& out) {
    return parameter.convert(value, parameter.name, out);
}

// Whether the text signature begins with $self (an instance method) and ends its list with "/".
// The slash is only shown: every parameter may still come by keyword.  An entry point with
// keyword-only parameters has no slash.
enum class Receiver { none, self };
enum class Slash { no, yes };

template <class... T>
struct Signature {
    const char* function;
    Receiver receiver;
    Slash slash;
    std::tuple<Param<T>...> parameters;
};

template <class... T>
constexpr Signature<T...> signature(const char* function, Receiver receiver, Slash slash,
                                    Param<T>... parameters) {
    return {function, receiver, slash, {parameters...}};
}
template <class... T>
constexpr Signature<T...> signature(const char* function, Receiver receiver, Slash slash,
                                    std::tuple<Param<T>...> parameters) {
    return {function, receiver, slash, parameters};
}

// Whether the parameters come in an order the binder and the text signature can show: the
// keyword-only ones last, and no required parameter after an optional one that may come by
// position.
template <class S>
constexpr bool well_ordered(const S& signature) {
    bool ok = true;
    bool seen_keyword_only = false;
    bool seen_optional = false;
    std::apply(
        [&](const auto&... parameter) {
            (
                [&] {
                    if (parameter.keyword_only) {
                        seen_keyword_only = true;
                        return;
                    }
                    if (seen_keyword_only) ok = false;
                    if (parameter.default_text == nullptr && seen_optional) ok = false;
                    if (parameter.default_text != nullptr) seen_optional = true;
                }(),
                ...);
        },
        signature.parameters);
    return ok && !(seen_keyword_only && signature.slash == Slash::yes);
}

// Calls put(c) for each character of the signature's text,
// "name(a, b=None, *, c=None)\n--\n\n" or "name(a, b=None, /)\n--\n\n".
template <class S, class Put>
constexpr void spell_text_signature(const S& signature, Put&& put) {
    auto text = [&](const char* piece) {
        for (; *piece != '\0'; ++piece) put(*piece);
    };
    bool first = true;
    auto item = [&](const char* piece) {
        if (!first) text(", ");
        first = false;
        text(piece);
    };
    text(signature.function);
    text("(");
    if (signature.receiver == Receiver::self) item("$self");
    std::apply(
        [&](const auto&... parameter) {
            bool marked = false;
            (
                [&] {
                    if (parameter.keyword_only && !marked) {
                        item("*");
                        marked = true;
                    }
                    item(parameter.name);
                    if (parameter.default_text != nullptr) {
                        text("=");
                        text(parameter.default_text);
                    }
                }(),
                ...);
        },
        signature.parameters);
    if (signature.slash == Slash::yes) item("/");
    text(")\n--\n\n");
}

template <const auto& S>
constexpr auto make_text_signature() {
    static_assert(well_ordered(S));
    constexpr std::size_t length = [] {
        std::size_t count = 0;
        spell_text_signature(S, [&count](char) { ++count; });
        return count;
    }();
    std::array<char, length + 1> out{};
    std::size_t at = 0;
    spell_text_signature(S, [&](char c) { out[at++] = c; });
    return out;
}

// The docstring of the entry point S: its text signature and nothing else.
template <const auto& S>
inline constexpr auto kTextSignature = make_text_signature<S>();

template <const auto& S, const auto& Prose>
constexpr auto make_docstring() {
    constexpr auto& head = kTextSignature<S>;
    constexpr std::size_t head_length = head.size() - 1;
    constexpr std::size_t prose_length = std::size(Prose) - 1;
    std::array<char, head_length + prose_length + 1> out{};
    for (std::size_t i = 0; i < head_length; ++i) out[i] = head[i];
    for (std::size_t i = 0; i < prose_length; ++i) out[head_length + i] = Prose[i];
    return out;
}

// The docstring of the entry point S: its text signature, then `Prose` (a string literal's
// array).
template <const auto& S, const auto& Prose>
inline constexpr auto kDocstring = make_docstring<S, Prose>();

// What the binder needs of S's parameters.
template <const auto& S>
inline constexpr auto kBindingOf = std::apply(
    [](const auto&... parameter) {
        return std::array<Parameter, sizeof...(parameter)>{Parameter{
            parameter.name, parameter.default_text == nullptr, parameter.keyword_only}...};
    },
    S.parameters);

// The arguments of one call of the entry point S, bound to its parameters.
template <const auto& S>
class Call {
    static_assert(well_ordered(S));

  public:
    static constexpr std::size_t kCount = std::tuple_size_v<decltype(S.parameters)>;

    // A fast call (METH_FASTCALL | METH_KEYWORDS).
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return bind_fast_arguments(S.function, args, nargs, kwnames, parameters(), values_);
    }
    // A call with a tuple and a dictionary (a constructor).
    bool bind(PyObject* args, PyObject* kwargs) {
        return bind_arguments(S.function, args, kwargs, parameters(), values_);
    }

    // Converts the argument of parameter I with that parameter's converter.
    template <std::size_t I>
    bool convert(typename std::tuple_element_t<I, decltype(S.parameters)>::Value& out) const {
        return convert_argument(std::get<I>(S.parameters), values_[I], out);
    }

    // The bound values, borrowed, null where an optional parameter was not given.
    std::span<PyObject* const, kCount> values() const { return values_; }

  private:
    static std::span<const Parameter> parameters() { return kBindingOf<S>; }
    std::array<PyObject*, kCount> values_{};
};

}  // namespace quorvale::py
