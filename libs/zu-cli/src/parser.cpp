/*
 * Builds argument definitions, holds parsed values, and walks the argument list from left to right
 * to produce nested Matches or an Exit. The parser keeps a stack of levels, one per command
 * entered, and sends words to the option or positional handler, which convert them by kind. Values
 * of global options are held aside until the end, when missing arguments are reported and defaults
 * filled in. The levels are then folded from the deepest up into the root's Matches. An Exit from
 * any step ends the parse at once.
 */
#include "zu_cli/parser.hpp"

#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "wording.hpp"
#include "zu/text.hpp"

namespace zu_cli {

// The kind stays Text until of_kind changes it.
Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  a.kind = Kind::Flag;
  return a;
}

// Leaves long_name empty, which is what makes Arg::positional() true.
Arg positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// Exact match, first hit wins. The pointer leads into the subcommands vector and is valid only
// while that vector is unchanged.
const Command* Command::find_subcommand(std::string_view sub_name) const {
  for (const auto& sub : subcommands) {
    if (sub.name == sub_name) return &sub;
  }
  return nullptr;
}

// ---- Matches ---------------------------------------------------------------

Matches::Matches() = default;
// The move operations and destructor are defaulted here because the class sees SubcommandMatch
// only as a forward declaration, and unique_ptr needs the complete type to delete it.
Matches::Matches(Matches&&) noexcept = default;
Matches& Matches::operator=(Matches&&) noexcept = default;
Matches::~Matches() = default;

// The entry is created together with its first value, so an id in the map has at least one value
// and contains() need only look for the key.
void Matches::add(const std::string& id, Value value) { values_[id].push_back(std::move(value)); }

void Matches::set_subcommand(std::string name, Matches matches) {
  sub_ = std::make_unique<SubcommandMatch>(SubcommandMatch{std::move(name), std::move(matches)});
}

bool Matches::contains(const std::string& id) const { return values_.count(id) != 0; }

const std::vector<Value>& Matches::values(const std::string& id) const {
  // A shared empty vector lets an absent id return a valid reference. For a present id the
  // reference holds until a typed read removes the entry.
  static const std::vector<Value> kNone;
  auto it = values_.find(id);
  return it == values_.end() ? kNone : it->second;
}

// Leaves the pointer null, so a second call returns null, as does a level where no subcommand was
// given.
std::unique_ptr<SubcommandMatch> Matches::take_subcommand() { return std::move(sub_); }

// Shared core of the typed reads: checks the kinds, then moves the values out and erases the id,
// so that a second read finds nothing.
std::vector<Value> Matches::take_all(const std::string& id, Kind kind) {
  auto it = values_.find(id);
  if (it == values_.end()) return {};
  // All kinds are checked before anything is moved, so a throw leaves the stored values as they
  // were.
  for (const auto& v : it->second) {
    if (v.kind != kind) {
      throw std::logic_error("Mismatch between definition and access of `" + id + "`. Could not read a " +
                             std::string(kind_name(v.kind)) + " value as " + std::string(kind_name(kind)));
    }
  }
  std::vector<Value> out = std::move(it->second);
  values_.erase(it);
  return out;
}

// Returns the first value only, while the erase in take_all drops the others too; a repeatable
// argument needs take_texts to get them all.
std::optional<std::string> Matches::take_text(const std::string& id) {
  auto v = take_all(id, Kind::Text);
  if (v.empty()) return std::nullopt;
  return std::move(v.front().text);
}

std::optional<std::string> Matches::take_path(const std::string& id) {
  auto v = take_all(id, Kind::Path);
  if (v.empty()) return std::nullopt;
  return std::move(v.front().text);
}

// The kind has to be the exact one in the definition: a U16 argument read as U64 throws, though
// the number would fit.
std::optional<std::uint64_t> Matches::take_number(const std::string& id, Kind kind) {
  auto v = take_all(id, kind);
  if (v.empty()) return std::nullopt;
  return v.front().number;
}

std::optional<bool> Matches::take_flag(const std::string& id) {
  auto v = take_all(id, Kind::Flag);
  if (v.empty()) return std::nullopt;
  return v.front().flag;
}

std::vector<std::string> Matches::take_texts(const std::string& id) {
  std::vector<std::string> out;
  for (auto& v : take_all(id, Kind::Text)) out.push_back(std::move(v.text));
  return out;
}

std::vector<std::uint64_t> Matches::take_numbers(const std::string& id, Kind kind) {
  std::vector<std::uint64_t> out;
  for (const auto& v : take_all(id, kind)) out.push_back(v.number);
  return out;
}

Error missing_subcommand() {
  return {ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

Error unrecognized_subcommand(std::string_view name) {
  return {ErrorKind::UnrecognizedSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

Error missing_argument(std::string_view id) {
  return {ErrorKind::MissingRequiredArgument,
          "the following required argument was not provided: " + std::string(id)};
}

// ---- Parsing ---------------------------------------------------------------

namespace {

std::uint64_t max_of(Kind kind) {
  switch (kind) {
    case Kind::U16: return std::numeric_limits<std::uint16_t>::max();
    case Kind::U32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

// Decimal digits with an optional leading '+', within the kind's width.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, Kind kind) {
  // "+5" reads as 5, while a lone "+" leaves an empty text and is refused below. Leading zeros are
  // accepted, so "007" is 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const std::uint64_t max = max_of(kind);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, so n cannot overflow even for U64. For U16 with n =
    // 6553, digit 5 gives (65535 - 5) / 10 = 6553 and passes as 65535; digit 6 gives 6552 and is
    // refused.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Words are quoted in messages only when they are text, and their control
// characters as escapes: a message goes to a terminal.
std::string printable(std::string_view word) {
  return zu::is_valid_utf8(word) ? zu::escape_label(word) : std::string("(not UTF-8)");
}

// Turns raw text into a Value of the argument's kind, for command-line words and for defaults
// alike. The emptiness check comes first and applies to any kind; an empty number is refused by
// parse_unsigned even without it.
zu::Expected<Value, Error> convert(const Arg& arg, std::string raw) {
  if (arg.is_non_empty && raw.empty()) {
    return zu::unexpected(Error{ErrorKind::InvalidValue,
                                "a value is required for '" + arg_display(arg) + "' but none was supplied"});
  }
  switch (arg.kind) {
    case Kind::Text:
      if (!zu::is_valid_utf8(raw)) {
        return zu::unexpected(
            Error{ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in the value of '" + arg_display(arg) + "'"});
      }
      return Value::of_text(std::move(raw));
    case Kind::Path:
      // Paths are kept as raw bytes with no UTF-8 check, so file names in other encodings get
      // through; only Text is held to UTF-8.
      return Value::of_path(std::move(raw));
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: {
      auto n = parse_unsigned(raw, arg.kind);
      if (!n) {
        return zu::unexpected(Error{ErrorKind::InvalidValue,
                                    "invalid value '" + printable(raw) + "' for '" + arg_display(arg) +
                                        "': expected a decimal number from 0 to " +
                                        std::to_string(max_of(arg.kind))});
      }
      return Value::of_number(arg.kind, *n);
    }
    case Kind::Flag:
      break;
  }
  return Value::of_flag(true);
}

// State of one command on the stack. The set identifies arguments by their address in the command
// tree, so the tree must not change during a parse.
struct Level {
  const Command* cmd;
  Matches matches;
  std::set<const Arg*> seen;  // arguments given at this level
  std::size_t next_positional = 0;
  std::size_t arg_count = 0;  // arguments after this command's name
  bool in_trailing = false;
};

// Values of one global option from the deepest level where it was given so far, kept until finish
// moves them to the command that defines it.
struct GlobalValue {
  std::size_t level;  // where it was given
  std::vector<Value> values;
};

// Serves a single parse: run moves the values out of the levels, so it must not be called twice.
// It holds references to the tree and the arguments, and both have to outlive it.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& args) : root_(root), args_(args) {
    levels_.push_back(Level{&root, {}, {}, 0, 0, false});
  }

  zu::Expected<Matches, Exit> run();

 private:
  // Starts at index 1 because render_help and render_usage_error expect the names below the root.
  std::vector<std::string> path() const {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < levels_.size(); ++i) out.push_back(levels_[i].cmd->name);
    return out;
  }
  Exit usage_error(const std::string& message) const {
    return Exit{2, render_usage_error(root_, path(), message), true};
  }
  Exit help(const std::vector<std::string>& at, bool as_failure) const {
    return Exit{as_failure ? 2 : 0, render_help(root_, at), as_failure};
  }
  Exit version() const { return Exit{0, root_.name + " " + root_.version + "\n", false}; }

  // The option called `name` at the current level: its own, else a global
  // one of a command above. Sets `owner` to the defining level.
  const Arg* find_option(std::string_view name, std::size_t& owner) const;
  // Whether `word` ends the options or names an option of the current level.
  bool is_option_here(std::string_view word) const;
  std::optional<Exit> take_option(std::string_view word, std::size_t& i);
  std::optional<Exit> take_positional(const std::string& word);
  Exit help_subcommand(std::size_t first_name);
  std::optional<Exit> finish();

  const Command& root_;
  const std::vector<std::string>& args_;
  std::vector<Level> levels_;
  std::map<std::string, GlobalValue> globals_;
  // Set by the first "--" and valid for all levels; it is not reset.
  bool options_ended_ = false;
};

const Arg* Parser::find_option(std::string_view name, std::size_t& owner) const {
  // Searches from the deepest level to the root, so a command's own option hides a global of the
  // same name from above. A non-global option of an upper command is passed over. The owner is set
  // only when something is found.
  std::size_t depth = levels_.size();
  while (depth-- > 0) {
    for (const auto& a : levels_[depth].cmd->args) {
      if (a.positional() || a.long_name != name) continue;
      if (depth + 1 == levels_.size() || a.is_global) {
        owner = depth;
        return &a;
      }
    }
  }
  return nullptr;
}

bool Parser::is_option_here(std::string_view word) const {
  const bool has_version = !levels_.back().cmd->version.empty();
  if (word == "--" || word == "-h" || (word == "-V" && has_version)) return true;
  if (word.size() <= 2 || word.substr(0, 2) != "--") return false;
  // Without "=", find returns npos, and npos - 2 is still longer than any word, so substr takes
  // the whole rest. "--port=80" gives 7 - 2 = 5 characters, "port" being cut at the "=".
  const std::string_view name = word.substr(2, word.find('=') - 2);
  std::size_t owner = 0;
  return name == "help" || (name == "version" && has_version) || find_option(name, owner) != nullptr;
}

// Handles one word starting with "--". The index is the caller's loop variable and moves on by one
// when the value is taken from the following word.
std::optional<Exit> Parser::take_option(std::string_view word, std::size_t& i) {
  Level& level = levels_.back();
  std::string_view body = word.substr(2);
  std::optional<std::string> inline_value;
  // Splits at the first "=" only, so "--set=a=b" has the name "set" and the value "a=b". "--set="
  // gives an empty value, which is not the same as a missing one.
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    inline_value = std::string(body.substr(eq + 1));
    body = body.substr(0, eq);
  }
  if (!inline_value && body == "help") return help(path(), false);
  if (!inline_value && body == "version" && !level.cmd->version.empty()) {
    return version();
  }
  std::size_t owner = 0;
  const Arg* arg = find_option(body, owner);
  if (arg == nullptr) {
    return usage_error("unexpected argument '" + printable(word) + "' found");
  }
  const std::size_t here = levels_.size() - 1;
  // Repeats are counted per level, so a global option may be given once above a subcommand and
  // once more after it.
  if (!arg->is_repeatable && level.seen.count(arg) != 0) {
    return usage_error("the argument '" + arg_display(*arg) + "' cannot be used more than once");
  }
  level.seen.insert(arg);

  Value value;
  if (arg->kind == Kind::Flag) {
    if (inline_value) {
      return usage_error("unexpected value '" + printable(*inline_value) + "' for '" + arg_display(*arg) +
                         "': a flag takes no value");
    }
    value = Value::of_flag(true);
  } else {
    std::string raw;
    if (inline_value) {
      raw = std::move(*inline_value);
    } else {
      // A following word that looks like an option is not taken as a value.
      const bool has_next = i + 1 < args_.size();
      const std::string* next = has_next ? &args_[i + 1] : nullptr;
      // An option known here means the value was left out, and the message says so; another dashed
      // word is reported as unexpected itself. A lone "-" passes as a value. A value such as "-5"
      // can be given only as "--name=-5".
      if (next != nullptr && next->size() > 1 && next->front() == '-' && !is_option_here(*next)) {
        return usage_error("unexpected argument '" + printable(*next) + "' found");
      }
      if (next == nullptr || (next->size() > 1 && next->front() == '-')) {
        return usage_error("a value is required for '" + arg_display(*arg) + "' but none was supplied");
      }
      raw = *next;
      // Steps past the value so that run does not read it again as a word of its own, and counts
      // it as an argument of this level.
      ++i;
      ++level.arg_count;
    }
    auto converted = convert(*arg, std::move(raw));
    if (!converted) return usage_error(converted.error().message);
    value = std::move(*converted);
  }

  if (arg->is_global) {
    // Parsing only ever moves deeper, so a later occurrence of a global at
    // another level is a deeper one, and it wins.
    auto& g = globals_[arg->id];
    // Drops the values of an upper level but keeps those of this one: a repeatable global given
    // twice at the root and once after a subcommand ends with the last value alone.
    if (g.level != here) g.values.clear();
    g.level = here;
    g.values.push_back(std::move(value));
  } else {
    // For a non-global option the owner is the current level, since find_option accepts nothing
    // else from above.
    levels_[owner].matches.add(arg->id, std::move(value));
  }
  return std::nullopt;
}

// Takes a word that is no option: a subcommand name if the command has subcommands, otherwise the
// value of the next positional.
std::optional<Exit> Parser::take_positional(const std::string& word) {
  Level& level = levels_.back();
  const Command& cmd = *level.cmd;
  if (!cmd.subcommands.empty()) {
    // After "--" a word can no longer select a subcommand.
    if (options_ended_) return usage_error("unexpected argument '" + printable(word) + "' found");
    if (const Command* sub = cmd.find_subcommand(word)) {
      // Growing the vector may move the levels and leave the reference above dangling, so the
      // function returns at once and run fetches the level anew for each word.
      levels_.push_back(Level{sub, {}, {}, 0, 0, false});
      return std::nullopt;
    }
    return usage_error("unrecognized subcommand '" + printable(word) + "'");
  }

  std::vector<const Arg*> slots;
  for (const auto& a : cmd.args) {
    if (a.positional()) slots.push_back(&a);
  }
  if (level.next_positional >= slots.size()) {
    return usage_error("unexpected argument '" + printable(word) + "' found");
  }
  const Arg* slot = slots[level.next_positional];
  auto converted = convert(*slot, word);
  if (!converted) return usage_error(converted.error().message);
  level.matches.add(slot->id, std::move(*converted));
  level.seen.insert(slot);
  // A repeatable or trailing slot does not move on, so it takes the remaining positionals and any
  // defined after it get none. The trailing mark also makes run skip option handling from the next
  // word on.
  if (slot->is_trailing) {
    level.in_trailing = true;
  } else if (!slot->is_repeatable) {
    ++level.next_positional;
  }
  return std::nullopt;
}

// "help NAME..." prints the help of the named command below this one.
Exit Parser::help_subcommand(std::size_t first_name) {
  std::vector<std::string> at = path();
  const Command* cmd = levels_.back().cmd;
  for (std::size_t k = first_name; k < args_.size(); ++k) {
    const Command* sub = cmd->find_subcommand(args_[k]);
    if (sub == nullptr) {
      // The usage shown is that of the command where "help" was typed, not of the one reached by
      // the names before the unknown one.
      return usage_error("unrecognized subcommand '" + printable(args_[k]) + "'");
    }
    at.push_back(sub->name);
    cmd = sub;
  }
  return help(at, false);
}

// Checks the subcommand before the required arguments, then completes the matches. The order
// matters: global values are moved out only after the checks have passed.
std::optional<Exit> Parser::finish() {
  const Level& deepest = levels_.back();
  if (!deepest.cmd->subcommands.empty()) {
    // Any word counts as an argument, even "--" or a global option, and then the error below
    // appears instead of the help.
    if (deepest.arg_count == 0 && deepest.cmd->help_when_empty) return help(path(), true);
    if (deepest.cmd->subcommand_required) {
      std::string names;
      for (const auto& s : deepest.cmd->subcommands) names += s.name + ", ";
      names += "help";
      return usage_error("'" + command_path(root_, path()) +
                         "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
  }

  // Collects the gaps of all levels, root first, so that one message names them together. A global
  // counts as given at whichever level it appeared; a default does not stand in for a required
  // argument.
  std::vector<std::string> missing;
  for (std::size_t d = 0; d < levels_.size(); ++d) {
    for (const auto& a : levels_[d].cmd->args) {
      if (!a.is_required) continue;
      bool given = a.is_global ? globals_.count(a.id) != 0 : levels_[d].seen.count(&a) != 0;
      if (!given) missing.push_back(arg_display(a));
    }
  }
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + m;
    return usage_error(message);
  }

  // Fills each level after the checks: global values go to the level that defines them, then
  // defaults and false flags cover what was not given. An optional argument with neither stays
  // absent from the matches.
  for (std::size_t d = 0; d < levels_.size(); ++d) {
    Level& level = levels_[d];
    for (const auto& a : level.cmd->args) {
      if (a.is_global) {
        if (auto g = globals_.find(a.id); g != globals_.end()) {
          for (auto& v : g->second.values) level.matches.add(a.id, std::move(v));
          continue;
        }
      } else if (level.seen.count(&a) != 0) {
        continue;
      }
      if (a.default_value) {
        auto v = convert(a, *a.default_value);
        // A default that does not convert is a mistake in the definition table, so it throws; it
        // shows only in runs that omit the argument.
        if (!v) throw std::logic_error("default of `" + a.id + "` does not fit its kind");
        level.matches.add(a.id, std::move(*v));
      } else if (a.kind == Kind::Flag) {
        level.matches.add(a.id, Value::of_flag(false));
      }
    }
  }
  return std::nullopt;
}

zu::Expected<Matches, Exit> Parser::run() {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    const std::string& word = args_[i];
    Level& level = levels_.back();
    ++level.arg_count;

    // Has to come before the option tests: after the first trailing value, words such as "--" or
    // "-h" are values too.
    if (level.in_trailing) {
      if (auto e = take_positional(word)) return zu::unexpected(std::move(*e));
      continue;
    }
    if (!options_ended_ && word == "--") {
      options_ended_ = true;
      continue;
    }
    if (!options_ended_ && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      if (auto e = take_option(word, i)) return zu::unexpected(std::move(*e));
      continue;
    }
    // A lone "-" is too short for this test and goes on as a positional. Short options cannot be
    // combined, so "-hV" is unexpected.
    if (!options_ended_ && word.size() > 1 && word.front() == '-') {
      if (word == "-h") return zu::unexpected(help(path(), false));
      if (word == "-V" && !level.cmd->version.empty()) return zu::unexpected(version());
      return zu::unexpected(usage_error("unexpected argument '" + printable(word) + "' found"));
    }
    // A subcommand defined as "help" takes precedence over the automatic one.
    if (!options_ended_ && !level.cmd->subcommands.empty() && word == "help" &&
        level.cmd->find_subcommand("help") == nullptr) {
      return zu::unexpected(help_subcommand(i + 1));
    }
    if (auto e = take_positional(word)) return zu::unexpected(std::move(*e));
  }

  if (auto e = finish()) return zu::unexpected(std::move(*e));

  // Folds from the deepest level up: each child is moved out before the pop destroys its slot,
  // then attached to the level that is now last. For "a b" below the root, b goes into a, then a
  // into the root.
  while (levels_.size() > 1) {
    Level child = std::move(levels_.back());
    levels_.pop_back();
    levels_.back().matches.set_subcommand(child.cmd->name, std::move(child.matches));
  }
  return std::move(levels_.front().matches);
}

}  // namespace

zu::Expected<Matches, Exit> parse(const Command& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

}  // namespace zu_cli
