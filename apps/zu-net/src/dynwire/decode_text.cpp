// An answer written straight as compact JSON text, with no value in between:
// the page's path for answers of up to a frame (16 MiB). Two walks over the
// answer: the first checks everything and measures the text, the second
// writes it into a buffer of that length.

#include <string>
#include <utility>

#include "bramble_native/dynwire/codec.hpp"
#include "text_sink.hpp"
#include "walk.hpp"
#include "zu/huge_pages.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace detail;

// Room for `size` bytes of text, to be written whole.
std::string text_buffer(std::size_t size) {
  std::string out;
  out.reserve(size);
  zu::prefer_huge_pages(out.data(), size);
  out.resize(size);
  return out;
}

template <class Start>
zu::Expected<std::string, std::string> two_walks(const Api& api, AnswerReader& answer, Start start) {
  Plan plan(api);
  AnswerReader first = answer;
  Measure measure;
  Walk<Measure> measuring(plan, first, measure);
  if (!start(measuring)) return zu::unexpected(std::move(measuring.error()));
  std::string text = text_buffer(measure.size());
  Emit emit(text.data(), text.size());
  Walk<Emit> writing(plan, answer, emit);
  if (!start(writing) || !emit.complete() || answer.position() != first.position()) {
    return zu::unexpected(std::string("internal error: the answer's text came out differently on its second reading"));
  }
  return text;
}

}  // namespace

zu::Expected<std::string, std::string> Api::decode_text(const zu_json::Value& type, AnswerReader& answer) const {
  return two_walks(*this, answer, at_type(type));
}

zu::Expected<std::string, std::string> Api::decode_shape_text(const zu_json::Value& shape,
                                                              AnswerReader& answer) const {
  return two_walks(*this, answer, at_shape(shape));
}

}  // namespace bramble_native::dynwire
