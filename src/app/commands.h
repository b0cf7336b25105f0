// The page's 21 commands: the table, the dispatcher, the reading of their
// arguments and the bodies that belong to the shell. The dispatcher runs on
// the main thread and only starts tasks; every body runs on the runtime.
#pragma once

#include "app/command_names.h"
#include "app/shell.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <string>
#include <string_view>

namespace velmora::app {

bool is_command(std::string_view name);

// The answer of a body: a JSON value (null for "nothing") or an error text.
using CommandResult = Result<OrderedJson>;
using Reply = std::function<void(Result<std::string>)>;

// Runs one command to its end. Arguments are read first: a missing key or a
// value of another type gives "invalid args `{}` for command `{}`: {}" and
// the body does not run.
Task<CommandResult> run_command(ShellRef shell, std::string name, Json args);

// Main thread. False (nothing started) for a name that is none of the 21;
// otherwise starts the command as a task and later calls `reply` once with
// the compact JSON answer or the error text.
bool invoke_command(const ShellRef& shell, std::string name, Json args, Reply reply);

// Reading one argument: the messages of the "invalid args" texts.
template <class T>
Result<T> read_arg(const Json& args, std::string_view key, std::string_view command);

}  // namespace velmora::app
