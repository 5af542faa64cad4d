#pragma once
// A small table-driven command-line parser: a command tree of long options,
// positionals and subcommands goes in, the values per command level ("matches")
// or the text and exit status of help, version or a usage error come out.
//
// Rules it applies to every tree:
// - options are long only ("--name value" or "--name=value"); the automatic
//   short forms are -h (help, everywhere) and -V (version, where a version is
//   set);
// - a single-valued option or flag at most once per command level; a
//   repeatable one any number of times, values kept in order;
// - an option marked global is also accepted at every level below its command
//   and the occurrence at the deepest level wins; its value is reported in the
//   matches of the command that defines it;
// - a command with subcommands also offers "help [NAME...]"; given with no
//   argument at all it shows its help as the failure (status 2);
// - "--" ends the options; a trailing positional takes every argument after
//   its first value, whatever it looks like.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/expected.hpp"

namespace zu_cli {

enum class Kind { Text, Path, U16, U32, U64, Flag };

// One option or positional argument. `id` names it in the matches.
struct Arg {
  std::string id;
  std::string long_name;  // without the leading "--"; empty for a positional
  std::string value_name;
  std::string help;  // may be empty: help then shows no description
  Kind kind = Kind::Text;
  bool is_required = false;
  bool is_repeatable = false;
  bool is_trailing = false;  // positional that swallows every following argument
  bool is_global = false;
  bool is_non_empty = false;
  std::optional<std::string> default_value;  // held as text, converted by kind

  bool positional() const { return long_name.empty(); }

  // Builders for the definition tables: option(...).required().repeatable()
  Arg required() && { is_required = true; return std::move(*this); }
  Arg repeatable() && { is_repeatable = true; return std::move(*this); }
  Arg trailing() && { is_trailing = is_repeatable = true; return std::move(*this); }
  Arg global() && { is_global = true; return std::move(*this); }
  Arg non_empty() && { is_non_empty = true; return std::move(*this); }
  Arg of_kind(Kind k) && { kind = k; return std::move(*this); }
  Arg default_to(std::string text) && { default_value = std::move(text); return std::move(*this); }
};

// "--long_name VALUE_NAME", a text option that may be left out.
Arg option(std::string id, std::string long_name, std::string value_name, std::string help = {});
// "--long_name" without a value.
Arg flag(std::string id, std::string long_name, std::string help = {});
// A positional value, taken in definition order.
Arg positional(std::string id, std::string value_name, std::string help = {});

struct Command {
  std::string name;
  std::string about;
  std::string version;  // empty: no -V/--version
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;

  explicit Command(std::string command_name) : name(std::move(command_name)) {}
  Command& arg(Arg a) { args.push_back(std::move(a)); return *this; }
  Command& subcommand(Command c) { subcommands.push_back(std::move(c)); return *this; }
  // The settings every command with subcommands carries.
  Command& requires_subcommand() { subcommand_required = help_when_empty = true; return *this; }
  const Command* find_subcommand(std::string_view sub_name) const;
};

// One parsed value, already converted to its argument's kind.
struct Value {
  Kind kind = Kind::Text;
  std::string text;          // Text, Path
  std::uint64_t number = 0;  // U16, U32, U64
  bool flag = false;         // Flag

  static Value of_text(std::string t) { return {Kind::Text, std::move(t), 0, false}; }
  static Value of_path(std::string p) { return {Kind::Path, std::move(p), 0, false}; }
  static Value of_number(Kind k, std::uint64_t n) { return {k, {}, n, false}; }
  static Value of_flag(bool f) { return {Kind::Flag, {}, 0, f}; }
};

// Why a parse or an extraction failed. Extraction uses the first three.
enum class ErrorKind {
  MissingSubcommand,
  UnrecognizedSubcommand,
  MissingRequiredArgument,
  UnknownArgument,
  MissingValue,
  InvalidValue,
  ArgumentConflict,  // given more than once
  TooManyValues,
  InvalidUtf8,
};

struct Error {
  ErrorKind kind;
  std::string message;
};

struct SubcommandMatch;

// The values of one command level. Values are taken out (moved) as they are
// read, so every id is read once.
class Matches {
 public:
  Matches();
  Matches(Matches&&) noexcept;
  Matches& operator=(Matches&&) noexcept;
  ~Matches();

  void add(const std::string& id, Value value);
  void set_subcommand(std::string name, Matches matches);
  bool contains(const std::string& id) const;
  // Every value of `id`, in command-line order; empty when it has none.
  const std::vector<Value>& values(const std::string& id) const;
  const SubcommandMatch* subcommand() const { return sub_.get(); }
  std::unique_ptr<SubcommandMatch> take_subcommand();

  // Typed reads that remove the id. Reading an id as another kind than the
  // parser stored is a programming error and throws std::logic_error.
  std::optional<std::string> take_text(const std::string& id);
  std::optional<std::string> take_path(const std::string& id);
  std::optional<std::uint64_t> take_number(const std::string& id, Kind kind);
  std::optional<bool> take_flag(const std::string& id);
  std::vector<std::string> take_texts(const std::string& id);
  std::vector<std::uint64_t> take_numbers(const std::string& id, Kind kind);

 private:
  std::vector<Value> take_all(const std::string& id, Kind kind);

  std::map<std::string, std::vector<Value>> values_;
  std::unique_ptr<SubcommandMatch> sub_;
};

struct SubcommandMatch {
  std::string name;
  Matches matches;
};

// How a parse ends when it yields no matches: help or version text (status
// 0, standard output), or a usage error or a help shown as the failure
// (status 2, standard error).
struct Exit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// `args` are the arguments after the program name.
zu::Expected<Matches, Exit> parse(const Command& root, const std::vector<std::string>& args);

// The help page of the command at `path` (names below the root, in order).
std::string render_help(const Command& root, const std::vector<std::string>& path);

// A usage error as the parser prints it, against the command at `path`.
std::string render_usage_error(const Command& root, const std::vector<std::string>& path,
                               const std::string& message);

// Extraction failures with their fixed texts.
Error missing_subcommand();
Error unrecognized_subcommand(std::string_view name);
Error missing_argument(std::string_view id);

}  // namespace zu_cli
