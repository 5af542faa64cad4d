/*
 * Turns a GrantError into one line of text, a prefix chosen by its kind followed by the stored
 * message.
 */
#include "zu_iam/grant/grant_error.hpp"

namespace zu_iam::grant {

std::string GrantError::display() const {
  switch (kind_) {
    case Kind::BadPolicy: return "bad policy: " + message_;
    case Kind::BadResource: return "bad resource: " + message_;
    case Kind::BadAction: return "bad action: " + message_;
    // The one kind with a fixed text: message_ is not shown for it.
    case Kind::DenyNotExpressible:
      return "Effect::Deny is not expressible as a capability; model deny by not granting the action";
    case Kind::MalformedChain: return "malformed capability chain: " + message_;
    case Kind::BadPrincipal: return "bad principal: " + message_;
    case Kind::Amplification: return "attenuation would amplify authority: " + message_;
    case Kind::Denied: return "denied: " + message_;
    case Kind::Identity: return "identity error: " + message_;
    case Kind::Node: return "node error: " + message_;
  }
  // Reached only if kind_ holds none of the values listed above.
  return message_;
}

}  // namespace zu_iam::grant
