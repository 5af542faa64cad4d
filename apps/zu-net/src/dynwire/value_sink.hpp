#pragma once
// The value sink of the decoding walk (walk.hpp; decode_value.cpp runs it):
// builds the JSON value that the text sinks write as text. Lists and objects
// being filled are kept on a stack, innermost last; each value goes into the
// innermost one, or is the result when none is open.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan.hpp"
#include "zu/bytes.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::dynwire::detail {

class Build {
 public:
  static constexpr bool kChecksText = true;
  static constexpr bool kWantsKeyOrder = false;  // objects keep their keys in order themselves

  // The value, once the walk has ended well.
  Value take() { return std::move(result_); }

  void null() { add(Value()); }
  void boolean(bool b) { add(Value(b)); }
  void number(std::uint64_t v) { add(Value(v)); }
  void number(std::int64_t v) { add(Value(v)); }
  void number(double v) { add(Value(v)); }
  void string(zu::ByteView text) { add(Value(std::string(reinterpret_cast<const char*>(text.data()), text.size()))); }
  void byte_list(zu::ByteView bytes) {
    zu_json::Array list;
    list.reserve(bytes.size());  // the bytes are there
    for (std::uint8_t b : bytes) list.emplace_back(b);
    add(Value(std::move(list)));
  }

  void open_list() { open(false); }
  void next_item() {}
  void close_list() { close(); }
  void name(const Tag& tag) { add(Value(tag.name)); }
  void open_tagged(const Tag& tag) {
    open(true);
    open_[depth_ - 1].key = tag.name;
  }
  void close_tagged() { close(); }
  struct Object {};
  Object open_members(const Members&) {
    open(true);
    return {};
  }
  void member(Object, const Members::Entry& entry, const Members&) { open_[depth_ - 1].key = *entry.name; }
  void end_member() {}
  void close_members(Object, const Members&) { close(); }

 private:
  // A list or object being filled; kept for reuse once closed.
  struct Open {
    bool object = false;
    zu_json::Array items;
    zu_json::Object members;
    std::string_view key;  // of the member that comes next
  };

  void open(bool object) {
    if (depth_ == open_.size()) open_.emplace_back();
    open_[depth_++].object = object;
  }
  void close() {
    Open& done = open_[--depth_];
    if (done.object) {
      add(Value(std::move(done.members)));
      done.members.clear();
    } else {
      add(Value(std::move(done.items)));
      done.items.clear();
    }
  }
  void add(Value v) {
    if (depth_ == 0) {
      result_ = std::move(v);
      return;
    }
    Open& into = open_[depth_ - 1];
    if (into.object) {
      // Entries the plan dropped never arrive: each key comes once.
      into.members.insert_or_assign(std::string(into.key), std::move(v));
    } else {
      into.items.push_back(std::move(v));
    }
  }

  std::vector<Open> open_;
  std::size_t depth_ = 0;  // of open_, those in use
  Value result_;
};

}  // namespace bramble_native::dynwire::detail
