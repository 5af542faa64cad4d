/*
 * Turns descriptor expressions into nodes on first request and returns the same node afterwards,
 * keyed by the expression's address, not its content. A node records its parts as expressions with
 * null node pointers, so reading one type does not descend into another. Named shapes get more
 * work up front: repeated names are settled and the key order is worked out once, for Emit to use
 * on every object of that shape.
 */
#include "plan.hpp"

#include <algorithm>
#include <utility>

#include "zu_json/writer.hpp"

namespace bramble_native::dynwire::detail {
namespace {

Members read_members(const zu_json::Array& fields) {
  Members out;
  std::vector<const std::string*> names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto field = read_field(fields[i]);
    // A bad entry ends the reading without failing the shape: the entries before it stay, and the
    // passes below run on those alone.
    if (!field) {
      out.bad_at = i;
      out.bad = std::move(field).error();
      break;
    }
    Members::Entry entry;
    entry.type.expr = field->type;
    entry.name = field->name;
    std::string key;
    zu_json::append_quoted(key, *field->name);
    key += ':';
    entry.key = SlotText(std::move(key));
    out.entries.push_back(std::move(entry));
    names.push_back(field->name);
  }
  // The last entry of each name is kept; kept entries are numbered in order.
  // Entries of one name sit together, in order, once sorted by name: all but
  // the last of each run are dropped. (Not each name against every later
  // one: a struct of many fields would cost their number squared.)
  std::vector<std::uint32_t> by_name(names.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  // Must be stable: equal names have to stay in index order for the next loop to keep the last
  // one. Names b, a, b give 1, 0, 2, so entry 0 is dropped.
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return *names[a] < *names[b]; });
  for (std::size_t j = 0; j + 1 < by_name.size(); ++j) {
    if (*names[by_name[j]] == *names[by_name[j + 1]]) out.entries[by_name[j]].dropped = true;
  }
  std::vector<std::uint32_t> kept;  // entry index of each kept member
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Set before the push, so a dropped entry carries the number of the next kept one: b, a, b are
    // numbered 0, 0, 1.
    out.entries[i].kept = static_cast<std::uint32_t>(kept.size());
    if (!out.entries[i].dropped) kept.push_back(static_cast<std::uint32_t>(i));
  }
  out.order.resize(kept.size());
  for (std::uint32_t k = 0; k < kept.size(); ++k) out.order[k] = k;
  std::sort(out.order.begin(), out.order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return *names[kept[a]] < *names[kept[b]]; });
  // The numbers are distinct, so sorted means unchanged, and the empty list tells Emit to skip
  // reordering. Names c, a, b leave 1, 2, 0.
  if (std::is_sorted(out.order.begin(), out.order.end())) out.order.clear();
  return out;
}

}  // namespace

// The tag only views the name, whose text must outlive it.
Tag Tag::of(std::string_view name) {
  Tag tag;
  tag.name = name;
  zu_json::append_quoted(tag.quoted, name);
  tag.opening = '{' + tag.quoted + ':';
  return tag;
}

Members* struct_fields(TypeRef& ref) {
  TypeNode* node = ref.node;
  if (node == nullptr || node->type.form != Form::Named || !node->def_ready) return nullptr;
  ShapeNode* body = node->body.node;
  if (body == nullptr || body->shape.kind != Shape::Kind::Named) return nullptr;
  return &body->members;
}

TypeNode* Plan::type(const Value& expr) {
  if (auto it = types_.find(&expr); it != types_.end()) return it->second.get();
  auto read = read_type(expr);
  if (!read) return nullptr;
  auto node = std::make_unique<TypeNode>();
  node->type = *read;
  switch (read->form) {
    case Form::Vec:
    case Form::Opt:
      node->element.expr = read->param;
      break;
    case Form::Arr: {
      const ArrParams arr = arr_params(*read->param);
      node->element.expr = arr.element;
      node->count = arr.count;
      break;
    }
    case Form::Res:
      node->element.expr = &res_ok(*read->param);
      node->second.expr = &res_err(*read->param);
      break;
    default:
      break;
  }
  // The map owns the node through a pointer, so the address handed out stays good as more are
  // added.
  return types_.emplace(&expr, std::move(node)).first->second.get();
}

ShapeNode* Plan::shape(const Value& expr) {
  if (auto it = shapes_.find(&expr); it != shapes_.end()) return it->second.get();
  auto read = read_shape(expr);
  if (!read) return nullptr;
  auto node = std::make_unique<ShapeNode>();
  node->shape = *read;
  if (read->kind == Shape::Kind::Tuple) {
    // Taken by reference: the item's address is kept, and a copy's would dangle after the loop.
    for (const Value& item : *read->items) node->items.push_back(TypeRef{&item, nullptr});
  } else if (read->kind == Shape::Kind::Named) {
    node->members = read_members(*read->items);
  }
  return shapes_.emplace(&expr, std::move(node)).first->second.get();
}

}  // namespace bramble_native::dynwire::detail
