/*
 * Supplies the fixed list of action names that wildcards can be expanded against; "storage:*", for
 * example, covers four of them.
 */
#include "zu_iam/grant/action_universe.hpp"

namespace zu_iam::grant {

std::vector<std::string> action_universe() {
  return {"storage:read", "storage:write", "storage:list", "storage:delete", "db:read",    "db:write",
          "db:admin",     "run:deploy",    "run:invoke",   "run:kill",       "drive:read", "drive:write",
          "drive:share",  "exec",          "sync",         "tunnel"};
}

}  // namespace zu_iam::grant
