#pragma once
// Declaring a command's arguments once. Beside each argument record, a
// cli_form function lists its members; the parser's command tree (and so
// every help page) and the reading of a parse result back into the record
// both follow from that one list:
//
//   struct RevokeArgs { std::uint64_t nonce = 0; };
//   constexpr auto cli_form(zu_cli::Tag<RevokeArgs>) {
//     return zu_cli::command<RevokeArgs>("revoke", "Revoke a grant",
//                                        zu_cli::option("nonce", &RevokeArgs::nonce, "nonce", "Its nonce"));
//   }
//
// An entry's id names its value in the matches and in the message of a
// missing value; its value name is the id in capitals. The member's type
// gives the rest:
//
//   member            kind                    when not given
//   S                 S's kind                required, unless .default_to(text)
//   std::optional<S>  S's kind                absent
//   std::vector<S>    S's kind, repeatable    empty (.required(): at least one)
//   bool              a flag (flag(...))      false
//
// where S is std::string (text), std::filesystem::path (path; not in a
// vector) or std::uint16_t, std::uint32_t, std::uint64_t (a decimal of that
// width).
//
// embed(&Record::set) puts the entries of the member's form (an arg_set, or a
// command's own entries) at that place, embed<Base>() those of a base class.
// subcommands(&Record::member) gives a command subcommands: the member is a
// std::variant, or a record whose form is choice(&Record::variant); every
// alternative's form is a command, and the alternative read is the one whose
// name was given.
//
// A record read from matches gets its members in list order; the first that
// is missing stops the reading with "the following required argument was
// not provided: {id}".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cli/parser.hpp"

namespace zu_cli {

template <class T>
struct Tag {};

// A help or about text in up to three pieces, so that a named constant can
// stand inside one.
struct Text {
  std::string_view first;
  std::string_view second;
  std::string_view third;

  constexpr Text() = default;
  constexpr Text(const char* text) : first(text) {}
  constexpr Text(std::string_view a, std::string_view b = {}, std::string_view c = {})
      : first(a), second(b), third(c) {}
  std::string joined() const;
};

// What an entry says about its argument, apart from where its value goes.
struct ArgSpec {
  std::string_view id;
  std::string_view long_name;  // empty: a positional
  Text help;
  Kind kind = Kind::Text;
  bool required = false;
  bool repeatable = false;
  bool trailing = false;
  bool global = false;
  bool non_empty = false;
  bool has_default = false;
  std::string_view default_text;

  // The parser's argument; the value name is the id in capitals.
  Arg to_arg() const;
};

namespace detail {

// The values an argument can hold, and how each is taken out of the matches.
template <class S>
struct Scalar;

template <>
struct Scalar<std::string> {
  static constexpr Kind kKind = Kind::Text;
  static std::optional<std::string> take(Matches& m, const std::string& id) { return m.take_text(id); }
  static std::vector<std::string> take_all(Matches& m, const std::string& id) { return m.take_texts(id); }
};

template <>
struct Scalar<std::filesystem::path> {
  static constexpr Kind kKind = Kind::Path;
  static std::optional<std::filesystem::path> take(Matches& m, const std::string& id) {
    auto text = m.take_path(id);
    if (!text) return std::nullopt;
    return std::filesystem::path(std::move(*text));
  }
};

template <class N>
  requires std::is_same_v<N, std::uint16_t> || std::is_same_v<N, std::uint32_t> || std::is_same_v<N, std::uint64_t>
struct Scalar<N> {
  static constexpr Kind kKind =
      sizeof(N) == 2 ? Kind::U16 : sizeof(N) == 4 ? Kind::U32 : Kind::U64;
  // The parser has checked the width.
  static std::optional<N> take(Matches& m, const std::string& id) {
    auto n = m.take_number(id, kKind);
    if (!n) return std::nullopt;
    return static_cast<N>(*n);
  }
  static std::vector<N> take_all(Matches& m, const std::string& id) {
    std::vector<N> out;
    for (auto n : m.take_numbers(id, kKind)) out.push_back(static_cast<N>(n));
    return out;
  }
};

enum class Shape { One, Optional, List, Flag };

template <class M>
struct Member {
  static constexpr Shape kShape = Shape::One;
  using Value = M;
};
template <class S>
struct Member<std::optional<S>> {
  static constexpr Shape kShape = Shape::Optional;
  using Value = S;
};
template <class S>
struct Member<std::vector<S>> {
  static constexpr Shape kShape = Shape::List;
  using Value = S;
};
template <>
struct Member<bool> {
  static constexpr Shape kShape = Shape::Flag;
  using Value = bool;
};

}  // namespace detail

// One option, flag or positional, and the member its value goes to.
template <class Owner, class M>
struct Field {
  static constexpr detail::Shape kShape = detail::Member<M>::kShape;

  ArgSpec spec;
  M Owner::*member;

  constexpr Field default_to(std::string_view text) const
    requires(kShape == detail::Shape::One)
  {
    Field f = *this;
    f.spec.required = false;
    f.spec.has_default = true;
    f.spec.default_text = text;
    return f;
  }
  constexpr Field required() const
    requires(kShape == detail::Shape::List)
  {
    Field f = *this;
    f.spec.required = true;
    return f;
  }
  // A positional that takes every argument after its first value.
  constexpr Field trailing() const
    requires(kShape == detail::Shape::List)
  {
    Field f = *this;
    f.spec.trailing = true;
    return f;
  }
  // Also accepted at every level below its command.
  constexpr Field global() const {
    Field f = *this;
    f.spec.global = true;
    return f;
  }
  // An empty value is refused as if none were given.
  constexpr Field non_empty() const {
    Field f = *this;
    f.spec.non_empty = true;
    return f;
  }
};

namespace detail {

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view id, M Owner::*member, std::string_view long_name, Text help) {
  constexpr Shape shape = Member<M>::kShape;
  ArgSpec spec;
  spec.id = id;
  spec.long_name = long_name;
  spec.help = help;
  if constexpr (shape == Shape::Flag) {
    spec.kind = Kind::Flag;
  } else {
    spec.kind = Scalar<typename Member<M>::Value>::kKind;
  }
  spec.required = shape == Shape::One;
  spec.repeatable = shape == Shape::List;
  return {spec, member};
}

}  // namespace detail

// "--long_name VALUE"; the member is not a bool.
template <class Owner, class M>
  requires(!std::is_same_v<M, bool>)
constexpr Field<Owner, M> option(std::string_view id, M Owner::*member, std::string_view long_name, Text help = {}) {
  return detail::field(id, member, long_name, help);
}

// "--long_name" without a value.
template <class Owner>
constexpr Field<Owner, bool> flag(std::string_view id, bool Owner::*member, std::string_view long_name,
                                  Text help = {}) {
  return detail::field(id, member, long_name, help);
}

// A value taken by position, in list order.
template <class Owner, class M>
  requires(!std::is_same_v<M, bool>)
constexpr Field<Owner, M> positional(std::string_view id, M Owner::*member, Text help = {}) {
  return detail::field(id, member, {}, help);
}

template <class Owner, class Set>
struct Embedded {
  Set Owner::*member;
};
template <class Base>
struct EmbeddedBase {};

template <class Owner, class Set>
constexpr Embedded<Owner, Set> embed(Set Owner::*member) {
  return {member};
}
template <class Base>
constexpr EmbeddedBase<Base> embed() {
  return {};
}

template <class Owner, class C>
struct Subcommands {
  C Owner::*member;
};
template <class Owner, class C>
constexpr Subcommands<Owner, C> subcommands(C Owner::*member) {
  return {member};
}

// A command: its name, about text, entries and, on the root, its version.
template <class T, class Entries>
struct CommandForm {
  std::string_view name;
  Text about;
  Entries entries;
  std::string_view version{};

  constexpr CommandForm with_version(std::string_view text) const {
    CommandForm c = *this;
    c.version = text;
    return c;
  }
};
template <class T, class... Es>
constexpr CommandForm<T, std::tuple<Es...>> command(std::string_view name, Text about, Es... entries) {
  return {name, about, std::tuple<Es...>(entries...)};
}

// Entries that several commands embed.
template <class T, class Entries>
struct ArgSetForm {
  Entries entries;
};
template <class T, class... Es>
constexpr ArgSetForm<T, std::tuple<Es...>> arg_set(Es... entries) {
  return {std::tuple<Es...>(entries...)};
}

// A record holding the chosen subcommand in a variant member.
template <class T, class V>
struct ChoiceForm {
  V T::*member;
};
template <class T, class V>
constexpr ChoiceForm<T, V> choice(V T::*member) {
  return {member};
}

namespace detail {

// Each form is a constant, so reading one costs nothing at run time.
template <class T>
inline constexpr auto kForm = cli_form(Tag<T>{});

template <class T>
inline constexpr std::string_view kNameOf = kForm<T>.name;

template <class V>
inline constexpr bool kIsVariant = false;
template <class... As>
inline constexpr bool kIsVariant<std::variant<As...>> = true;

// The variant a subcommands member holds the chosen one in.
template <class C>
decltype(auto) variant_in(C& holder) {
  using Plain = std::remove_const_t<C>;
  if constexpr (kIsVariant<Plain>) {
    return (holder);
  } else {
    return (holder.*(kForm<Plain>.member));
  }
}
template <class C>
using VariantIn = std::remove_cvref_t<decltype(variant_in(std::declval<C&>()))>;

template <class V>
struct Alternatives;
template <class... As>
struct Alternatives<std::variant<As...>> {
  static bool has(std::string_view name) { return ((kNameOf<As> == name) || ...); }
};

// ---- the command tree ----

template <class T>
Command build(std::string_view only);

template <class Entries>
void add_entries(Command& cmd, const Entries& entries, std::string_view only);

template <class Owner, class M>
void add_entry(Command& cmd, const Field<Owner, M>& f, std::string_view) {
  cmd.arg(f.spec.to_arg());
}
template <class Owner, class Set>
void add_entry(Command& cmd, const Embedded<Owner, Set>&, std::string_view) {
  add_entries(cmd, kForm<Set>.entries, {});
}
template <class Base>
void add_entry(Command& cmd, const EmbeddedBase<Base>&, std::string_view) {
  add_entries(cmd, kForm<Base>.entries, {});
}
template <class... As>
void add_alternatives(Command& cmd, std::string_view only, std::variant<As...>*) {
  if (only.empty()) {
    (cmd.subcommand(build<As>({})), ...);
  } else {
    (void)((kNameOf<As> == only ? (cmd.subcommand(build<As>({})), true) : false) || ...);
  }
}
template <class Owner, class C>
void add_entry(Command& cmd, const Subcommands<Owner, C>&, std::string_view only) {
  add_alternatives(cmd, only, static_cast<VariantIn<C>*>(nullptr));
  cmd.requires_subcommand();
}

template <class Entries>
void add_entries(Command& cmd, const Entries& entries, std::string_view only) {
  std::apply([&](const auto&... e) { (add_entry(cmd, e, only), ...); }, entries);
}

// `only`: the one subcommand to add; empty adds all.
template <class T>
Command build(std::string_view only) {
  const auto& form = kForm<T>;
  Command cmd{std::string(form.name)};
  cmd.about = form.about.joined();
  cmd.version = std::string(form.version);
  add_entries(cmd, form.entries, only);
  return cmd;
}

template <class E>
bool entry_has_subcommand(const E&, std::string_view) {
  return false;
}
template <class Owner, class C>
bool entry_has_subcommand(const Subcommands<Owner, C>&, std::string_view name) {
  return Alternatives<VariantIn<C>>::has(name);
}

// ---- reading matches ----

using Failure = std::optional<Error>;

template <class Out, class Entries>
Failure read_entries(Matches& m, Out& out, const Entries& entries);
template <class V>
Failure read_choice(Matches& m, V& out);

template <class Out, class Owner, class M>
Failure read_entry(Matches& m, Out& out, const Field<Owner, M>& f) {
  M& value = out.*(f.member);
  const std::string id(f.spec.id);
  using S = typename Member<M>::Value;
  constexpr Shape shape = Member<M>::kShape;
  if constexpr (shape == Shape::Flag) {
    auto given = m.take_flag(id);
    if (!given) return missing_argument(id);
    value = *given;
  } else if constexpr (shape == Shape::One) {
    auto given = Scalar<S>::take(m, id);
    if (!given) return missing_argument(id);
    value = std::move(*given);
  } else if constexpr (shape == Shape::Optional) {
    value = Scalar<S>::take(m, id);
  } else {
    value = Scalar<S>::take_all(m, id);
  }
  return std::nullopt;
}
template <class Out, class Owner, class Set>
Failure read_entry(Matches& m, Out& out, const Embedded<Owner, Set>& e) {
  return read_entries(m, out.*(e.member), kForm<Set>.entries);
}
template <class Out, class Base>
Failure read_entry(Matches& m, Out& out, const EmbeddedBase<Base>&) {
  return read_entries(m, static_cast<Base&>(out), kForm<Base>.entries);
}
template <class Out, class Owner, class C>
Failure read_entry(Matches& m, Out& out, const Subcommands<Owner, C>& s) {
  return read_choice(m, variant_in(out.*(s.member)));
}

template <class Out, class Entries>
Failure read_entries(Matches& m, Out& out, const Entries& entries) {
  Failure failure;
  std::apply([&](const auto&... e) { (void)((failure = read_entry(m, out, e), !failure) && ...); }, entries);
  return failure;
}

template <class A, class V>
Failure read_alternative(Matches& m, V& out) {
  A value{};
  if (auto failure = read_entries(m, value, kForm<A>.entries)) return failure;
  out = std::move(value);
  return std::nullopt;
}

template <class... As>
Failure read_alternatives(Matches& m, std::string_view name, std::variant<As...>& out, bool& known) {
  Failure failure;
  known = ((kNameOf<As> == name ? (failure = read_alternative<As>(m, out), true) : false) || ...);
  return failure;
}

template <class V>
Failure read_choice(Matches& m, V& out) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  bool known = false;
  auto failure = read_alternatives(sub->matches, sub->name, out, known);
  if (!known) return unrecognized_subcommand(sub->name);
  return failure;
}

template <class T, class Entries>
Failure read_form(Matches& m, T& out, const CommandForm<T, Entries>& form) {
  return read_entries(m, out, form.entries);
}
template <class T, class Entries>
Failure read_form(Matches& m, T& out, const ArgSetForm<T, Entries>& form) {
  return read_entries(m, out, form.entries);
}
template <class T, class V>
Failure read_form(Matches& m, T& out, const ChoiceForm<T, V>& form) {
  return read_choice(m, out.*(form.member));
}

}  // namespace detail

// T's command with all its subcommands.
template <class T>
Command definition() {
  return detail::build<T>({});
}

// T's command with only its subcommand `name`; nothing when it has no
// subcommand by that name.
template <class T>
std::optional<Command> definition_for(std::string_view name) {
  bool named = false;
  std::apply([&](const auto&... e) { ((named = named || detail::entry_has_subcommand(e, name)), ...); },
             detail::kForm<T>.entries);
  if (!named || name.empty()) return std::nullopt;
  return detail::build<T>(name);
}

// A command's, argument set's or choice's value out of its level's matches;
// what is read is taken out of them.
template <class T>
zu::Expected<T, Error> read(Matches& m) {
  T out{};
  if (auto failure = detail::read_form(m, out, detail::kForm<T>)) return zu::unexpected(std::move(*failure));
  return out;
}

// The name of the subcommand a choice holds.
template <class C>
std::string_view chosen_name(const C& holder) {
  return std::visit([](const auto& alternative) { return detail::kNameOf<std::remove_cvref_t<decltype(alternative)>>; },
                    detail::variant_in(holder));
}

}  // namespace zu_cli
