#pragma once
// The command surface: one table of every command the page may call, and the dispatcher.
#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app.hpp"

namespace vx {

using Result = std::expected<ojson, std::string>;
// Called exactly once per call, from whichever thread finished the call.
using Reply = std::function<void(Result)>;

enum class Kind { sync, async };

struct Command {
    std::string_view name;
    Kind kind;
    // Text put in front of the description when an asynchronous body ends abnormally.
    std::string_view task_failure_prefix;
    // Decodes the arguments and runs the body; returns the argument error text on bad input.
    std::function<Result(AppHandle&, const json& args)> run;
};

namespace detail {

std::string argument_error(std::string_view arg, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view arg);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A parameter of type std::optional<T> is an argument the caller may leave out (or send as null).
template <class T>
std::expected<T, std::string> take_arg(const json& args, std::string_view command, std::string_view name) {
    if constexpr (is_optional<T>::value) {
        if (!args.is_object() || !args.contains(name) || args.at(std::string(name)).is_null()) return T{};
    }
    if (!args.is_object() || !args.contains(name))
        return std::unexpected(argument_error(name, command, missing_key(command, name)));
    try {
        if constexpr (is_optional<T>::value)
            return T(args.at(std::string(name)).template get<typename T::value_type>());
        else
            return args.at(std::string(name)).template get<T>();
    } catch (const json::exception& e) {
        return std::unexpected(argument_error(name, command, e.what()));
    }
}

template <class R>
Result to_result(R&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>)
        return ojson(nullptr);
    else
        return ojson(std::move(*r));
}

}  // namespace detail

namespace detail {

template <class... A>
std::expected<std::tuple<A...>, std::string> decode_args(const json& args, std::string_view command,
                                                         std::span<const std::string_view> names);

template <class First, class... Rest>
std::expected<std::tuple<First, Rest...>, std::string> decode_first_and_rest(const json& args, std::string_view command,
                                                                             std::span<const std::string_view> names) {
    auto first = take_arg<First>(args, command, names.front());
    if (!first) return std::unexpected(std::move(first.error()));
    auto rest = decode_args<Rest...>(args, command, names.subspan(1));
    if (!rest) return std::unexpected(std::move(rest.error()));
    return std::tuple_cat(std::tuple<First>(std::move(*first)), std::move(*rest));
}

// Decodes the arguments named in `names` (one per type), in order, into the body's parameter
// types; the first bad one is the error.
template <class... A>
std::expected<std::tuple<A...>, std::string> decode_args(const json& args, std::string_view command,
                                                         std::span<const std::string_view> names) {
    if constexpr (sizeof...(A) == 0) return std::tuple<>();
    else return decode_first_and_rest<A...>(args, command, names);
}

// Calls the body with the decoded arguments and turns what it returns into a reply.
template <class R, class... A, class... D>
Result call_body(R (*body)(AppHandle&, A...), AppHandle& app, std::tuple<D...>&& decoded) {
    return to_result(std::apply([&](D&... a) { return body(app, std::move(a)...); }, decoded));
}

}  // namespace detail

// One row of the table: the body takes the application handle and the decoded arguments
// in the order of `arg_names`, and returns std::expected<T, std::string> for a JSON-able T.
template <class R, class... A>
Command command(std::string_view name, Kind kind, std::array<std::string_view, sizeof...(A)> arg_names,
                R (*body)(AppHandle&, A...), std::string_view task_failure_prefix = "task failed: ") {
    return Command{name, kind, task_failure_prefix, [name, arg_names, body](AppHandle& app, const json& args) -> Result {
                       auto decoded = detail::decode_args<std::decay_t<A>...>(args, name, arg_names);
                       if (!decoded) return std::unexpected(std::move(decoded.error()));
                       return detail::call_body(body, app, std::move(*decoded));
                   }};
}

std::span<const Command> command_table();

// The argument error for arguments refused as nested too deeply; `path` leads from the arguments
// object to the deep part, as parse_bounded() reports it.
std::string nesting_error(std::string_view command, const std::vector<std::string>& path);

// Routes one call. Synchronous commands run before this returns; asynchronous ones run as
// their own task, owned by app.tasks(), and reply from it. An unknown name is replied with "Command {} not found".
void dispatch(AppHandle& app, std::string_view name, const json& args, Reply reply);
// The same over another table (tests use their own rows).
void dispatch(std::span<const Command> table, AppHandle& app, std::string_view name, const json& args,
              Reply reply);

}  // namespace vx
