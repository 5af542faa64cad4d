#pragma once
// The error of the grant layer: policies, minting, checking, the role catalog
// and the JSON file store. Each kind has a fixed display with the message
// inside ("bad policy: policy grants nothing").

#include <string>

namespace zu_iam::grant {

class GrantError {
 public:
  enum class Kind {
    BadPolicy,
    BadResource,
    BadAction,
    DenyNotExpressible,
    MalformedChain,
    BadPrincipal,
    Amplification,
    Denied,
    Identity,
    Node,
  };

  GrantError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static GrantError bad_policy(std::string m) { return {Kind::BadPolicy, std::move(m)}; }
  static GrantError bad_resource(std::string m) { return {Kind::BadResource, std::move(m)}; }
  static GrantError bad_action(std::string m) { return {Kind::BadAction, std::move(m)}; }
  static GrantError deny_not_expressible() { return {Kind::DenyNotExpressible, {}}; }
  static GrantError malformed_chain(std::string m) { return {Kind::MalformedChain, std::move(m)}; }
  static GrantError amplification(std::string m) { return {Kind::Amplification, std::move(m)}; }
  static GrantError denied(std::string m) { return {Kind::Denied, std::move(m)}; }
  static GrantError node(std::string m) { return {Kind::Node, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace zu_iam::grant
