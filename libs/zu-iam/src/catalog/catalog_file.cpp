/*
 * Converts catalog operations and the whole log to and from JSON text. Writing uses the indented
 * form, and reading reports bad text as a ReadError instead of throwing it away.
 */
#include "zu_iam/catalog/catalog_file.hpp"

#include <array>

#include "zu_iam/grant/checker.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::catalog {

zu::Expected<NodeId, std::string> parse_principal_text(std::string_view text) {
  return grant::parse_principal(text);
}

std::string_view CatalogOp::variant_name() const {
  static constexpr std::array<std::string_view, 6> kNames = {"PutRole",      "RemoveRole", "PutPolicy",
                                                             "RemovePolicy", "AttachRole", "DetachRole"};
  // index() picks the name, so kNames must follow the order of the variant's alternatives; a new
  // alternative needs its name at the same position.
  return kNames[index()];
}

std::string CatalogOp::to_json_pretty() const { return zu_json::to_pretty(*this); }

zu::Expected<CatalogOp, zu_json::ReadError> CatalogOp::from_json(std::string_view text) {
  return zu_json::from_text<CatalogOp>(text);
}

std::string CatalogLog::serialize() const { return zu_json::to_pretty(*this); }

zu::Expected<CatalogLog, zu_json::ReadError> CatalogLog::from_json(std::string_view text) {
  return zu_json::from_text<CatalogLog>(text);
}

}  // namespace zu_iam::catalog
