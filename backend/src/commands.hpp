#pragma once
// The command surface: one table of every command the page may call, and the dispatcher.
#include <array>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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
std::expected<T, std::string> take_arg(const json& args, std::string_view command, std::string_view name) {
    if (!args.is_object() || !args.contains(name))
        return std::unexpected(argument_error(name, command, missing_key(command, name)));
    try {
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

// One row of the table: the body takes the application handle and the decoded arguments
// in the order of `arg_names`, and returns std::expected<T, std::string> for a JSON-able T.
template <class R, class... A>
Command command(std::string_view name, Kind kind, std::array<std::string_view, sizeof...(A)> arg_names,
                R (*body)(AppHandle&, A...), std::string_view task_failure_prefix = "task failed: ") {
    return Command{name, kind, task_failure_prefix,
                   [name, arg_names, body](AppHandle& app, const json& args) -> Result {
                       return [&]<std::size_t... I>(std::index_sequence<I...>) -> Result {
                           std::tuple<std::expected<std::decay_t<A>, std::string>...> decoded;
                           std::string error;
                           // Arguments are taken in order; the first bad one is reported.
                           ((error.empty() ? (void)(std::get<I>(decoded) = detail::take_arg<std::decay_t<A>>(
                                                        args, name, arg_names[I]),
                                                    error = std::get<I>(decoded) ? std::string()
                                                                                 : std::get<I>(decoded).error())
                                           : void()),
                            ...);
                           if (!error.empty()) return std::unexpected(error);
                           return detail::to_result(body(app, std::move(*std::get<I>(decoded))...));
                       }(std::index_sequence_for<A...>{});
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
