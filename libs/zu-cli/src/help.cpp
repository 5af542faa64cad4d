// Help pages and usage errors of the command-line parser. Layout:
//
//   <about>
//
//   Usage: zu-iam grant [OPTIONS] --to <TO> --nonce <NONCE>
//
//   Commands:        (commands with subcommands)
//   Arguments:       (positionals)
//   Options:         (own options, globals from above, -h, -V)
//
// Each section is a two-column list; descriptions are not wrapped.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "wording.hpp"

namespace zu_cli {
namespace {

struct Row {
  std::string left;
  std::string right;
};

struct Section {
  std::string title;
  std::vector<Row> rows;
};

// The commands from the root down to the end of `path`.
std::vector<const Command*> chain_of(const Command& root, const std::vector<std::string>& path) {
  // Starting with the root keeps the chain from being empty, so callers may use back(). The
  // pointers lead into the command tree, which has to stay unchanged while they are in use.
  std::vector<const Command*> chain{&root};
  for (const auto& name : path) {
    const Command* sub = chain.back()->find_subcommand(name);
    // The parser builds its paths from commands it has already found, so an unknown name here is a
    // programming error, not a typing mistake.
    if (sub == nullptr) throw std::logic_error("no command '" + name + "' in the command tree");
    chain.push_back(sub);
  }
  return chain;
}

// Help text "Port" with default "80" gives "Port [default: 80]"; without help text the bracket
// stands alone.
std::string describe(const Arg& a) {
  std::string text = a.help;
  if (a.default_value) {
    if (!text.empty()) text += ' ';
    text += "[default: " + *a.default_value + "]";
  }
  return text;
}

// A required repeatable positional reads "<FILE>...", an optional one "[<FILE>...]".
std::string positional_usage(const Arg& a) {
  std::string name = "<" + a.value_name + ">";
  if (a.is_repeatable) name += "...";
  return a.is_required ? name : "[" + name + "]";
}

std::string usage_line(const std::vector<const Command*>& chain) {
  std::string line = chain.front()->name;
  for (std::size_t i = 1; i < chain.size(); ++i) line += " " + chain[i]->name;
  const Command& cmd = *chain.back();
  line += " [OPTIONS]";
  // A command with subcommands ends its usage here, so its own required options and positionals do
  // not appear in the line.
  if (!cmd.subcommands.empty()) return line + (cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]");
  for (const auto& a : cmd.args) {
    if (!a.positional() && a.is_required) line += " " + arg_display(a);
  }
  for (const auto& a : cmd.args) {
    if (a.positional()) line += " " + positional_usage(a);
  }
  return line;
}

std::string option_left(const Arg& a) {
  // The six spaces take up the room of "  -h, ", which puts the long names in the same column as
  // "--help".
  std::string left = "      --" + a.long_name;
  if (a.kind != Kind::Flag) left += " <" + a.value_name + ">";
  return left;
}

std::string render_sections(const std::vector<Section>& sections) {
  // One width, counted in bytes, serves all sections, so the descriptions line up down the whole
  // page.
  std::size_t width = 0;
  for (const auto& s : sections) {
    for (const auto& r : s.rows) width = std::max(width, r.left.size());
  }
  std::string out;
  for (const auto& s : sections) {
    if (s.rows.empty()) continue;
    out += "\n" + s.title + ":\n";
    for (const auto& r : s.rows) {
      std::string line = r.left;
      // With a widest left column of 12, a row of 10 gets 4 spaces. The width is at least the size
      // of any row, so the subtraction cannot wrap. A row without description gets no trailing
      // spaces.
      if (!r.right.empty()) line += std::string(width - r.left.size() + 2, ' ') + r.right;
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text: return "text";
    case Kind::Path: return "path";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::Flag: return "flag";
  }
  return "unknown";
}

std::string arg_display(const Arg& a) {
  if (a.positional()) return "<" + a.value_name + ">" + (a.is_repeatable ? "..." : "");
  if (a.kind == Kind::Flag) return "--" + a.long_name;
  return "--" + a.long_name + " <" + a.value_name + ">";
}

// Joins the names without looking them up, unlike chain_of, so a path that is not in the tree
// raises no error here.
std::string command_path(const Command& root, const std::vector<std::string>& path) {
  std::string out = root.name;
  for (const auto& name : path) out += " " + name;
  return out;
}

std::string render_help(const Command& root, const std::vector<std::string>& path) {
  auto chain = chain_of(root, path);
  const Command& cmd = *chain.back();

  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  Section commands{"Commands", {}};
  for (const auto& sub : cmd.subcommands) commands.rows.push_back({"  " + sub.name, sub.about});
  if (!cmd.subcommands.empty()) {
    commands.rows.push_back({"  help", "Print this message or the help of the given subcommand(s)"});
  }

  Section arguments{"Arguments", {}};
  for (const auto& a : cmd.args) {
    if (a.positional()) arguments.rows.push_back({"  " + positional_usage(a), describe(a)});
  }

  Section options{"Options", {}};
  for (const auto& a : cmd.args) {
    if (!a.positional()) options.rows.push_back({option_left(a), describe(a)});
  }
  // Stops before the last command, whose own options are listed above; for the root alone the loop
  // does not run. Inherited globals appear from the root down.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    for (const auto& a : chain[i]->args) {
      if (a.is_global && !a.positional()) options.rows.push_back({option_left(a), describe(a)});
    }
  }
  options.rows.push_back({"  -h, --help", "Print help"});
  if (!cmd.version.empty()) options.rows.push_back({"  -V, --version", "Print version"});

  out += render_sections({commands, arguments, options});
  return out;
}

// The message goes in as it is, so words from the command line have to pass through printable
// first, as the parser does.
std::string render_usage_error(const Command& root, const std::vector<std::string>& path,
                               const std::string& message) {
  auto chain = chain_of(root, path);
  return "error: " + message + "\n\nUsage: " + usage_line(chain) +
         "\n\nFor more information, try '--help'.\n";
}

}  // namespace zu_cli
