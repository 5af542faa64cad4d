// An answer decoded into a JSON value: one walk into the value sink.

#include <string>
#include <utility>

#include "bramble_native/dynwire/codec.hpp"
#include "value_sink.hpp"
#include "walk.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace detail;

// One pass is enough here because the value sink needs no length beforehand. A false result from
// `start` means the walk stopped early; its message is moved out and the partly built value is
// dropped with `out`.
template <class Start>
zu::Expected<Value, std::string> build(const Api& api, AnswerReader& answer, Start start) {
  Plan plan(api);
  Build out;
  // Reads through the caller's own reader, not a copy.
  Walk<Build> walk(plan, answer, out);
  if (!start(walk)) return zu::unexpected(std::move(walk.error()));
  return out.take();
}

}  // namespace

zu::Expected<zu_json::Value, std::string> Api::decode(const zu_json::Value& type, AnswerReader& answer) const {
  return build(*this, answer, at_type(type));
}

zu::Expected<zu_json::Value, std::string> Api::decode_shape(const zu_json::Value& shape, AnswerReader& answer) const {
  return build(*this, answer, at_shape(shape));
}

}  // namespace bramble_native::dynwire
