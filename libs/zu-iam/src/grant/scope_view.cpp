/*
 * Defines the JSON form of ScopeView and its LinkView entries, and the functions that write a view
 * as compact text, indented text or a JSON value. Both json_form functions return auto, so they
 * must be defined ahead of the code that uses them.
 */
#include "zu_iam/grant/scope_view.hpp"

#include "zu_json/json.hpp"

namespace zu_iam::grant {

constexpr auto json_form(zu_json::Tag<LinkView>) {
  using L = LinkView;
  // The quoted names are the keys in the output, so changing one changes what readers of the JSON
  // see.
  return zu_json::record<L>("LinkView", zu_json::field("issuer", &L::issuer), zu_json::field("audience", &L::audience),
                            zu_json::field("abilities", &L::abilities), zu_json::field("resource", &L::resource),
                            zu_json::field("nonce", &L::nonce), zu_json::field("not_after", &L::not_after));
}

constexpr auto json_form(zu_json::Tag<ScopeView>) {
  using S = ScopeView;
  return zu_json::record<S>("ScopeView", zu_json::field("root_issuer", &S::root_issuer),
                            zu_json::field("audience", &S::audience), zu_json::field("depth", &S::depth),
                            zu_json::field("abilities", &S::abilities), zu_json::field("resource", &S::resource),
                            zu_json::field("not_after", &S::not_after), zu_json::field("links", &S::links));
}

std::string ScopeView::to_json() const { return zu_json::to_compact(*this); }
std::string ScopeView::to_json_pretty() const { return zu_json::to_pretty(*this); }
zu_json::Value scope_value(const ScopeView& view) { return zu_json::to_value(view); }

}  // namespace zu_iam::grant
