// The command entry points that the tools (ecrctl, ecrlinkd) call by name, with the kinds
// of their parameters, and the one generic way of calling any of them. The entries come
// from the library's command list (commands/command_list.h), a header of constants: the
// tools still call nothing but the exports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command_list.h"
#include "ecrlink/ecrlink.h"

namespace ecrtools {

// One letter per parameter, in parameter order; the trailing error word is not counted.
inline constexpr char TextKind = 's';     // const char*
inline constexpr char IntegerKind = 'i';  // int32_t
inline constexpr char AmountKind = 'x';   // double

// An argument after conversion: Windows-1251 (or raw) bytes, an integer or an amount.
using Value = std::variant<std::string, std::int32_t, double>;

using GenericFn = void (*)();
using Invoker = CmdResult* (*)(GenericFn fn, const std::vector<Value>& args, std::int32_t* err);

struct Call {
    std::string_view Name;
    std::int32_t Code;
    std::string_view Kinds;
    GenericFn Fn;      // the entry point, cast back to its own type by Invoke
    Invoker Invoke;    // made for that type
    std::string_view Template;        // the data template its fields are written by
    const ecr::CommandEntry* Entry;   // its line in the command list: parameters, fields
};

// The 91 command entry points and PrintEAN13Code, in the header's order.
std::span<const Call> Calls();
const Call* FindCall(std::string_view name);

// "s1", "i1", "s2"... for a kinds string: each kind numbered on its own.
std::vector<std::string> ParameterNames(std::string_view kinds);
std::string_view KindWord(char kind);

// Calls the entry point with `args`, one value of the right kind per parameter; null,
// with nothing sent, when they do not fit.
CmdResult* Invoke(const Call& call, const std::vector<Value>& args, std::int32_t* err);

namespace detail {

template <typename P>
consteval char KindOf() {
    if constexpr (std::is_same_v<P, const char*>) return TextKind;
    else if constexpr (std::is_same_v<P, std::int32_t>) return IntegerKind;
    else if constexpr (std::is_same_v<P, double>) return AmountKind;
    else return '?';
}

template <typename P>
P ArgumentAs(const Value& v) {
    if constexpr (std::is_same_v<P, const char*>) return std::get<std::string>(v).c_str();
    else return std::get<P>(v);
}

template <typename Fn>
struct Signature;

// Every command entry point: CmdResult* f(params..., int32_t* err).
template <typename... P>
struct Signature<CmdResult* (ECR_CALL*)(P...)> {
    using Params = std::tuple<P...>;
    static constexpr std::size_t Arity = sizeof...(P) - 1;
    static_assert(std::is_same_v<std::tuple_element_t<Arity, Params>, std::int32_t*>,
                  "the last parameter of an entry point is the error word");

    static consteval bool Matches(std::string_view kinds) {
        return kinds.size() == Arity && [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ((kinds[I] == KindOf<std::tuple_element_t<I, Params>>()) && ...);
        }(std::make_index_sequence<Arity>{});
    }

    static CmdResult* Invoke(GenericFn raw, const std::vector<Value>& args, std::int32_t* err) {
        const auto fn = reinterpret_cast<CmdResult* (ECR_CALL*)(P...)>(raw);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return fn(ArgumentAs<std::tuple_element_t<I, Params>>(args[I])..., err);
        }(std::make_index_sequence<Arity>{});
    }
};

// Not constexpr: reaching it stops the compiler, which names the offending entry.
void KindsDifferFromTheHeaderPrototype();

template <typename Fn>
consteval std::string_view CheckedKinds(std::string_view kinds) {
    if (!Signature<Fn>::Matches(kinds)) KindsDifferFromTheHeaderPrototype();
    return kinds;
}

}  // namespace detail
}  // namespace ecrtools

// A table entry from a line of the command list; the compiler checks its kinds against
// the header's prototype.
#define ECRTOOLS_CALL(fn, code, params, text, fields)                                                   \
    ::ecrtools::Call{#fn,                                                                               \
                   code,                                                                              \
                   ::ecrtools::detail::CheckedKinds<decltype(&fn)>(                                     \
                       ::ecr::CommandAt(::ecr::CommandIndex::fn).Kinds()),                             \
                   reinterpret_cast<::ecrtools::GenericFn>(&fn),                                        \
                   &::ecrtools::detail::Signature<decltype(&fn)>::Invoke,                               \
                   text,                                                                              \
                   &::ecr::CommandAt(::ecr::CommandIndex::fn)},
