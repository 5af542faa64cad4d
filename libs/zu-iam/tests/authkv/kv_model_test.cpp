// Hosted namespaces against a model (a map per namespace): seeded random
// puts, deletes, gets and lists of many key and value sizes, refused
// requests among them, restarts from disk, rewrites of the map file, and
// crashes that cut the change log anywhere in its last records.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "../kvhost/kv_test_support.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_iam/kvhost/control.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/events.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::authkv {
namespace {

namespace fs = std::filesystem;
using namespace zu_iam_kv_test;
using Model = std::map<std::string, zu_json::Value>;

const std::string kModelOther(64, 'c');  // another node's id
// Several namespaces share one node and one data folder, so a change that leaked from one into
// another would show up against its own model.
const char* const kNamespaces[] = {"ns", "app:a", "b.c_d-1"};

// The change log's acknowledged changes since the map file was last
// written: what a cut of the log at any byte must load.
struct Since {
  // Changes are replayed on top of this, so it must be reset to the current model whenever the log
  // is emptied.
  Model base;                     // the map file's content
  // Parallel to changes: ends[i] is the log's size once changes[i] was written, so a record spans
  // the bytes from ends[i - 1], or 0 for the first, up to ends[i].
  std::vector<std::size_t> ends;  // the log's size after each change
  // An empty optional stands for a delete. A put of JSON null is a present value and stays
  // distinct from it.
  std::vector<std::pair<std::string, std::optional<zu_json::Value>>> changes;

  // Replays the changes whose records end at or before offset and stops at the first that doesn't.
  // With ends {40, 90}, an offset of 89 gives the base plus the first change and 90 gives both: a
  // record cut by even one byte counts as never written.
  Model at(std::size_t offset) const {
    Model map = base;
    for (std::size_t i = 0; i < changes.size() && ends[i] <= offset; ++i) {
      if (changes[i].second) {
        map[changes[i].first] = *changes[i].second;
      } else {
        map.erase(changes[i].first);
      }
    }
    return map;
  }
};

// One hosted namespace and what is expected of it: model is what state must hold now, while since
// lets a crash work out what an earlier point of the log held.
struct Space {
  std::string ns;
  std::shared_ptr<AuthKv> state;
  Model model;
  Since since;
};

std::string model_text(const zu::Bytes& bytes) { return std::string(zu::as_text(bytes)); }

// The text as a quoted and escaped JSON string. Requests are pasted together as text, so keys with
// quotes, control bytes or zero bytes have to pass through here.
std::string json_text(const std::string& text) { return zu_json::to_compact(zu_json::Value(text)); }

class KvModelTest : public ::testing::Test {
 protected:
  // The event sink is set through a free function and outlives the fixture, so TearDown has to
  // replace what is installed here.
  void SetUp() override {
    self_ = mesh_node(broker_);
    router_ = zu_coord::Coord::create(self_.api);
    zu_node_client::events::set_sink([](const zu_node_client::events::Event&) {});
  }
  void TearDown() override { zu_node_client::events::set_sink({}); }

  fs::path journal(const std::string& ns) const { return tmp_.path() / "kvhost" / (ns + ".json"); }

  // Builds a namespace from what is on disk, trusting grants signed by root_. A failed restore is
  // only an EXPECT, so the state is still returned and the comparison that follows reports the
  // difference. Callers that reopen reset their old state first; a plain assignment would keep the
  // old one alive while the new one reads the same files.
  std::shared_ptr<AuthKv> open(const std::string& ns) {
    auto log = zu_coord::Replicated::open_writer(router_, "zu-kv/" + ns, self_.id);
    const std::vector<grant::NodeId> roots{root_.public_key()};
    auto checker = grant::GrantChecker::standard().with_roots(roots);
    auto state = std::make_shared<AuthKv>(ns, self_.id, key_of(self_.id), std::move(checker), std::move(log));
    auto restored = restore_journal(*state, journal(ns));
    EXPECT_TRUE(restored) << ns << ": " << (restored ? "" : restored.error().message());
    return state;
  }

  // Runs one request to its end on io_ before returning, so requests never overlap and the model
  // can be updated right after each answer. The from argument is the node id the request is judged
  // by.
  std::string ask(AuthKv& state, const std::string& from, const std::string& request) {
    return model_text(run_async(io_, handle_request(state, from, zu::as_bytes(request))));
  }

  // A file whose size can't be read, such as one not yet created, counts as 0, the same as an
  // emptied log.
  std::size_t log_size(const std::string& ns) const {
    std::error_code ec;
    const auto size = fs::file_size(change_log_path(journal(ns)), ec);
    return ec ? 0 : static_cast<std::size_t>(size);
  }

  // After an acknowledged change: the change log either took it or was
  // emptied into the map file.
  void note_change(Space& space, const std::string& key, std::optional<zu_json::Value> value) {
    // Call this after space.model has taken the change: when the log is found empty, the model
    // becomes the new base, and a change not yet in it would be lost from every later replay.
    const std::size_t size = log_size(space.ns);
    if (size == 0) {
      ++rewrites_;
      space.since = Since{space.model, {}, {}};
      return;
    }
    space.since.ends.push_back(size);
    space.since.changes.emplace_back(key, std::move(value));
  }

  // Works out the list answer from the model alone, with the host's limits on count and bytes.
  // Keys are sorted, so those with the prefix form one run starting at lower_bound, and the first
  // key without it ends the walk.
  std::string expected_list(const Model& model, const std::string& prefix, std::uint64_t asked) {
    const std::uint64_t limit = std::min(asked == 0 ? kDefaultListLimit : asked, kMaxListLimit);
    Items items;
    bool more = false;
    std::size_t bytes = 0;
    for (auto it = model.lower_bound(prefix); it != model.end() && it->first.starts_with(prefix); ++it) {
      // Sizes are taken from the JSON text, so an escaped key counts with its escapes. The 2 is
      // added for each item.
      const std::size_t size = json_text(it->first).size() + zu_json::to_compact(it->second).size() + 2;
      // The byte limit applies only once an item is in, so a single oversized value is still
      // returned and a caller can always get past it. With a limit of 2, three matching keys give
      // two items and more set; exactly two matching keys end the loop with more still false.
      if (items.size() == limit || (!items.empty() && bytes + size > kMaxListAnswerBytes)) {
        more = true;
        break;
      }
      bytes += size;
      items.emplace_back(it->first, it->second);
    }
    return zu_json::to_compact(items_reply(items, more));
  }

  // Walks both maps in step, which the size check makes possible without running past the end.
  // Values are compared as compact text, so a number that comes back written differently fails.
  // The ASSERTs leave only this function; callers have to check HasFatalFailure to stop.
  void expect_same(const Space& space, const std::string& when) {
    const auto state = space.state->log->state();
    ASSERT_EQ(state.size(), space.model.size()) << space.ns << " " << when;
    auto it = state.begin();
    for (const auto& [key, value] : space.model) {
      ASSERT_EQ(it->first, key) << space.ns << " " << when;
      ASSERT_EQ(zu_json::to_compact(it->second), zu_json::to_compact(value)) << space.ns << " " << key << " " << when;
      ++it;
    }
  }

  void run(std::uint64_t seed, int steps);
  void crash(Space& space, std::mt19937_64& rng);

  int rewrites_ = 0;  // the map files rewritten because the change log outgrew them
  // Declared ahead of self_ and router_, which are set up from it, so it is destroyed after them.
  zu_coord::LocalBroker broker_ = zu_coord::LocalBroker::start().value();
  asio::io_context io_;
  // A placeholder, needed only until SetUp assigns the real node.
  MeshNode self_{zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}};
  std::shared_ptr<zu_coord::Coord> router_;
  zu_identity::Identity root_ = identity_of(7);
  zu_testing::TempDir tmp_;
};

// Random keys: short and shared (so changes meet), prefixed, odd bytes, long.
std::string random_key(std::mt19937_64& rng) {
  // Two of the six cases draw from these ten keys, so puts, deletes and gets often hit the same
  // one. The empty key is a legal key here.
  static const char* const kFixed[] = {"", "a", "a.b", "a.b.c", "s.x", "d.dev", "meta", "b", "\x7f", "\xc3\xa9"};
  switch (rng() % 6) {
    case 0:
    case 1:
      return kFixed[rng() % std::size(kFixed)];
    case 2:
      return "p." + std::to_string(rng() % 40);
    case 3:
      // The zero byte is added as its own string because a literal converted from a char pointer
      // would end at it.
      return std::string("q") + std::string(1, '\0') + std::to_string(rng() % 8);
    case 4:
      // The prefix is 5 bytes and the tail at most kMaxKeyBytes - 5, so the longest key is exactly
      // kMaxKeyBytes and must still be accepted.
      return "long." + std::string(rng() % (kMaxKeyBytes - 4), 'k');
    default:
      return "k" + std::to_string(rng() % 200);
  }
}

// The text of a random value: scalars at their edges, strings of any size
// (some past the compaction floor's share), arrays and objects.
std::string random_value(std::mt19937_64& rng) {
  // Numbers at and beyond the edges of 64-bit integers and doubles: the largest unsigned and
  // smallest signed integer, integers too big for either, the smallest normal and subnormal
  // doubles, the largest finite one and one that underflows.
  static const char* const kScalars[] = {
      "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808", "-18446744073709551616",
      "123456789012345678901234567890", "0.5", "-0.0", "1e300", "1e-400", "1E2", "2.2250738585072014e-308",
      "1.7976931348623157e308", "5e-324", "0.1000000000000000055511151231257827", "\"\\u0000\\u001f\\\"\\\\\"",
      "\"\\ud83d\\ude00 \\u00e9\""};
  switch (rng() % 7) {
    case 0:
    case 1:
      return kScalars[rng() % std::size(kScalars)];
    case 2:
      return json_text(std::string(rng() % 300, static_cast<char>('a' + rng() % 26)));
    // Half of these are 200,000 to 399,999 characters long, the rest under 5,000.
    case 3:
      // Now and then large enough that a few of them pass the rewrite floor.
      return json_text(std::string(rng() % 2 == 0 ? 200'000 + rng() % 200'000 : rng() % 5'000, 'v'));
    case 4: {
      std::string text = "[";
      const int n = static_cast<int>(rng() % 20);
      for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(rng() % 1000);
      return text + "]";
    }
    case 5: {
      // Depths run from 0, a bare 1, to 129, so both sides of the nesting limit checked in run are
      // reached.
      const std::size_t depth = rng() % 130;
      return std::string(depth, '[') + "1" + std::string(depth, ']');
    }
    default:
      return R"x({"b":[1,{"c":null}],"a":")x" + std::to_string(rng()) + R"x("})x";
  }
}

// Cuts the change log somewhere in its last three records, perhaps leaving
// bytes of zero after the cut, or a map file's unfinished rewrite, as a
// crash may, and opens it again: what loads is exactly the changes wholly
// before the cut.
void KvModelTest::crash(Space& space, std::mt19937_64& rng) {
  const auto& ends = space.since.ends;
  const std::size_t size = log_size(space.ns);
  // The end of the fourth record from the end is where the last three begin. With ends {10, 20,
  // 30, 40, 50} that is 20, and the cut falls anywhere from 20 to 50, both included. With three
  // records or fewer the cut may go back to 0.
  const std::size_t from = ends.size() > 3 ? ends[ends.size() - 4] : 0;
  const std::size_t cut = from + rng() % (size - from + 1);
  const std::size_t zeros = rng() % 3 == 0 ? 1 + rng() % 64 : 0;
  // The state is dropped before its files are changed underneath it.
  space.state.reset();
  if (size > 0) {
    fs::resize_file(change_log_path(journal(space.ns)), cut);
    std::ofstream(change_log_path(journal(space.ns)), std::ios::binary | std::ios::app) << std::string(zeros, '\0');
  }
  if (rng() % 3 == 0) {
    // A crash in the middle of a map file's rewrite leaves its temporary.
    std::ofstream(journal(space.ns).string() + ".tmp", std::ios::binary | std::ios::trunc) << "{\"m\":{\"a\":";
  }
  space.state = open(space.ns);
  // The expected content has to be computed before the changes past the cut are removed from since
  // below.
  space.model = space.since.at(cut);
  // Counts the records that survive whole: with ends {20, 30, 40} and a cut at 35, two are kept
  // and the 5 bytes of the third are lost.
  std::size_t kept = 0;
  while (kept < ends.size() && ends[kept] <= cut) ++kept;
  space.since.ends.resize(kept);
  space.since.changes.resize(kept);
  expect_same(space, "after a cut at byte " + std::to_string(cut) + " of " + std::to_string(size) + " and " +
                         std::to_string(zeros) + " zero bytes");
  // A delete among the changes kept is folded into the map file at the open.
  const bool deletes = std::any_of(space.since.changes.begin(), space.since.changes.end(),
                                   [](const auto& change) { return !change.second; });
  // After such a fold the log is empty, so the kept changes move into a new base and later offsets
  // count from 0 again.
  if (deletes) {
    EXPECT_EQ(log_size(space.ns), 0u) << space.ns;
    space.since = Since{space.model, {}, {}};
  } else {
    // Without a delete the log stays, trimmed to the end of its last whole record. A torn tail or
    // zeros left in place would sit in front of the next record appended.
    EXPECT_EQ(log_size(space.ns), kept == 0 ? 0 : ends[kept - 1]) << space.ns;
  }
}

void KvModelTest::run(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  std::vector<Space> spaces;
  for (const char* ns : kNamespaces) spaces.push_back(Space{ns, open(ns), {}, {}});
  // Both grants are signed by the root that open trusts and name the other node; only the
  // capability differs, so a refusal of the reader's put comes from the missing kv:write.
  const std::string writer = grant_for(root_, kModelOther, {"kv:write"});
  const std::string reader = grant_for(root_, kModelOther, {"kv:read"});
  for (int step = 0; step < steps; ++step) {
    Space& space = spaces[rng() % spaces.size()];
    AuthKv& state = *space.state;
    const std::string at = space.ns + " step " + std::to_string(step);
    // Out of 100: 50 puts, 16 deletes, 12 gets, 12 lists, 4 restarts, 2 folds and 4 crashes.
    const auto roll = rng() % 100;
    if (roll < 50) {
      // A put: this node's own, another node's with a grant, or refused.
      std::string key = random_key(rng);
      std::string value = random_value(rng);
      std::string from = self_.id;
      std::string caps;
      std::string refused;
      // Rolls 40 to 42 are granted puts, 43 has no grant, 44 and 45 carry one for reading only, 46
      // and 47 have a key 1 to 100 bytes too long, and 48 has a value that alone exceeds the
      // request limit. The rest, 0 to 39 and 49, are this node's own.
      if (roll >= 40 && roll < 43) {
        from = kModelOther;
        caps = writer;
      } else if (roll >= 43 && roll < 46) {
        from = kModelOther;
        caps = roll == 43 ? "" : reader;
        refused = "{\"error\":\"kv write denied: ";
      } else if (roll >= 46 && roll < 48) {
        key = std::string(kMaxKeyBytes + 1 + rng() % 100, 'x');
        refused = "{\"error\":\"bad kv request: key is ";
      } else if (roll == 48) {
        value = json_text(std::string(kMaxRequestBytes, 'v'));
        refused = "{\"error\":\"bad kv request: request is ";
      }
      if (!refused.empty() && value.starts_with("[[")) value = "[1]";  // refused for its own reason
      std::string request = R"x({"op":"put","key":)x" + json_text(key) + R"x(,"value":)x" + value;
      if (!caps.empty()) request += R"x(,"caps":)x" + json_text(caps);
      request += "}";
      const std::string answer = ask(state, from, request);
      // The number of opening brackets: 3 for [[[1]]].
      const std::size_t depth = value.find_first_not_of('[');
      // The two branches together pin the limit: a refusal is allowed only from depth 125 and an
      // acceptance only up to 124. Shallower values fall through to the last branch and must be
      // accepted.
      if (refused.empty() && value.starts_with("[[") && depth >= 120) {
        // Near the readers' nesting limit: refused whole, or kept whole.
        if (answer != R"x({"ok":true})x") {
          ASSERT_TRUE(answer.starts_with(R"x({"error":")x")) << at << ": " << answer;
          ASSERT_GE(depth, 125u) << at << ": " << answer;
          continue;
        }
        ASSERT_LE(depth, 124u) << at;
      } else if (!refused.empty()) {
        ASSERT_TRUE(answer.starts_with(refused)) << at << ": " << answer.substr(0, 300);
        // The model is left alone, so if a refused put had been stored after all, a later get,
        // list or comparison would differ.
        continue;
      } else {
        ASSERT_EQ(answer, R"x({"ok":true})x") << at << ": " << value.substr(0, 100);
      }
      auto parsed = zu_json::parse(value).value();
      space.model[key] = parsed;
      note_change(space, key, std::move(parsed));
      // Reads the value back at once as the other node, without a grant: reading needs none here,
      // unlike writing.
      ASSERT_EQ(ask(state, kModelOther, R"x({"op":"get","key":)x" + json_text(key) + "}"),
                zu_json::to_compact(value_reply(&space.model[key])))
          << at;
    } else if (roll < 66) {
      const std::string key = random_key(rng);
      // Rolls 64 and 65 come from the other node without a grant. The others must succeed even
      // when the key doesn't exist.
      const bool denied = roll >= 64;
      const std::string answer =
          ask(state, denied ? kModelOther : self_.id, R"x({"op":"del","key":)x" + json_text(key) + "}");
      if (denied) {
        ASSERT_TRUE(answer.starts_with(R"x({"error":"kv delete denied: )x")) << at << ": " << answer;
        continue;
      }
      ASSERT_EQ(answer, R"x({"ok":true})x") << at;
      space.model.erase(key);
      note_change(space, key, std::nullopt);
    } else if (roll < 78) {
      const std::string key = random_key(rng);
      const auto it = space.model.find(key);
      ASSERT_EQ(ask(state, kModelOther, R"x({"op":"get","key":)x" + json_text(key) + "}"),
                zu_json::to_compact(value_reply(it == space.model.end() ? nullptr : &it->second)))
          << at << " " << key.substr(0, 40);
    } else if (roll < 90) {
      std::string prefix = random_key(rng);
      // Any length from nothing to the whole key. The + 1 allows the whole key and avoids a
      // division by zero for the empty one.
      prefix.resize(rng() % (prefix.size() + 1));
      // A cut inside a character travels as the text a request can carry.
      prefix = *zu_json::parse(json_text(prefix)).value().if_string();
      static const std::uint64_t kLimits[] = {0, 1, 2, 5, 1000, 20'000};
      const std::uint64_t limit = kLimits[rng() % std::size(kLimits)];
      ASSERT_EQ(ask(state, kModelOther,
                    R"x({"op":"list","prefix":)x" + json_text(prefix) + R"x(,"limit":)x" + std::to_string(limit) + "}"),
                expected_list(space.model, prefix, limit))
          << at << " prefix " << prefix.substr(0, 40) << " limit " << limit;
    } else if (roll < 94) {
      // A restart, after a clean stop's fold or straight from the change log.
      if (rng() % 2 == 0) {
        ASSERT_TRUE(append_journal(state)) << at;
        space.since = Since{space.model, {}, {}};
      }
      space.state.reset();
      space.state = open(space.ns);
      expect_same(space, at + " after a restart");
    } else if (roll < 96) {
      // In spite of its name, append_journal empties the change log into the map file, as the size
      // check below confirms.
      ASSERT_TRUE(append_journal(state)) << at;
      space.since = Since{space.model, {}, {}};
      ASSERT_EQ(log_size(space.ns), 0u) << at;
    } else {
      crash(space, rng);
    }
    // An ASSERT that fails inside crash or expect_same returns only from there, so the loop has to
    // stop itself.
    if (HasFatalFailure()) return;
  }
  // A last reload of every namespace, so changes made after its last restart are checked from disk
  // too.
  for (auto& space : spaces) {
    space.state.reset();
    space.state = open(space.ns);
    expect_same(space, "at the end");
  }
}

TEST_F(KvModelTest, HostsAgreeWithAMapThroughRestartsAndCrashes) {
  std::uint64_t seeds = 1;
  int steps = 700;
  // One seed of 700 steps by default; the environment can ask for longer runs. Text that isn't a
  // number gives 0 seeds, and the check on rewrites_ at the end then fails instead of passing on
  // no work.
  if (const char* runs = std::getenv("ZU_KV_MODEL_SEEDS")) seeds = std::strtoull(runs, nullptr, 10);
  if (const char* many = std::getenv("ZU_KV_MODEL_STEPS")) steps = std::atoi(many);
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    run(seed, steps);
    if (HasFatalFailure()) return;
    // Each seed begins with empty models, so the files of the one before must go.
    fs::remove_all(tmp_.path() / "kvhost");
  }
  // Shows that the random values were large enough to make the log outgrow its map file at least
  // once; otherwise that path would go untested unnoticed.
  EXPECT_GT(rewrites_, 0);
}

TEST_F(KvModelTest, EveryCutOfTheLastRecordsLoadsWhatCameBefore) {
  Space space{"ns", open("ns"), {}, {}};
  const auto change = [&](const std::string& key, std::optional<std::string> value) {
    const std::string request = value ? R"x({"op":"put","key":)x" + json_text(key) + R"x(,"value":)x" + *value + "}"
                                      : R"x({"op":"del","key":)x" + json_text(key) + "}";
    ASSERT_EQ(ask(*space.state, self_.id, request), R"x({"ok":true})x");
    std::optional<zu_json::Value> parsed;
    if (value) {
      parsed = zu_json::parse(*value).value();
      space.model[key] = *parsed;
    } else {
      space.model.erase(key);
    }
    note_change(space, key, std::move(parsed));
  };
  // These two are folded into the map file first, so that the delete of a and the new value of b
  // in the log act on stored content, not only on earlier log records.
  change("a", "1");
  change("b", R"x({"x":[1,2]})x");
  ASSERT_TRUE(append_journal(*space.state));
  space.since = Since{space.model, {}, {}};
  change("c", R"x("\u00e9\n")x");
  change("a", std::nullopt);
  change("b", "-0.5");
  // An empty key with a null value, the pair most easily mistaken for nothing at all.
  change("", "null");
  const fs::path log = change_log_path(journal("ns"));
  std::string whole;
  {
    std::ifstream in(log, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The offsets in since must match the file's bytes exactly, since each cut below is judged by
  // them.
  ASSERT_EQ(whole.size(), space.since.ends.back());
  const Since since = space.since;
  // Cuts go upward for a reason: an open that finds the delete folds the log into the map file,
  // which isn't put back between rounds. Going up, that file never holds a change from beyond the
  // current cut, and replaying the same changes over it gives the same result.
  for (std::size_t cut = since.ends[0]; cut <= whole.size(); ++cut) {
    for (const std::size_t zeros : {0, 9}) {
      space.state.reset();
      // The log is written afresh from the saved copy each time, because the open before may have
      // trimmed or emptied it.
      std::ofstream(log, std::ios::binary | std::ios::trunc) << whole.substr(0, cut) << std::string(zeros, '\0');
      space.state = open("ns");
      space.model = since.at(cut);
      expect_same(space, "after a cut at byte " + std::to_string(cut) + " and " + std::to_string(zeros) + " zeros");
      if (HasFatalFailure()) return;
    }
  }

  // The map file is replaced whole, never cut by a crash: one that is cut
  // anyway refuses the open, saying which file, and is left as it is.
  space.state.reset();
  std::string map;
  {
    std::ifstream in(journal("ns"), std::ios::binary);
    map.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(map.empty());
  // Each proper prefix, from an empty file to one byte short. The full length is left out because
  // it is valid.
  for (std::size_t cut = 0; cut < map.size(); ++cut) {
    std::ofstream(journal("ns"), std::ios::binary | std::ios::trunc) << map.substr(0, cut);
    // Built by hand because open expects the restore to succeed.
    auto log_state = zu_coord::Replicated::open_writer(router_, "zu-kv/ns", self_.id);
    AuthKv state("ns", self_.id, key_of(self_.id), grant::GrantChecker::standard(), std::move(log_state));
    auto restored = restore_journal(state, journal("ns"));
    ASSERT_FALSE(restored) << cut;
    EXPECT_TRUE(restored.error().message().starts_with("persisted kv journal " + journal("ns").string() +
                                                       " is unreadable"))
        << restored.error().message();
    // An unchanged size shows that the refused open didn't rewrite or clear the file.
    EXPECT_EQ(fs::file_size(journal("ns")), cut);
  }
}

// Whole hosts, one life after another on one data folder: each boots from
// the list file, hosts a new namespace now and then, takes changes, and
// ends in a clean stop (its change logs folded in) or is dropped as a crash
// would; the next one serves every namespace as the model has it.
TEST(KvHostLivesTest, EachStartServesWhatTheLastOneAcknowledged) {
  zu_node_client::events::set_sink([](const zu_node_client::events::Event&) {});
  auto broker = zu_coord::LocalBroker::start().value();
  // One identity serves all lives, so each host comes back as the same node.
  const auto identity = broker.new_identity();
  zu_testing::TempDir tmp;
  fs::create_directories(tmp.path() / "iam");
  std::mt19937_64 rng(7);
  std::map<std::string, Model> models;
  for (int life = 0; life < 8; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    asio::io_context io;
    // Only vault is named in the options; the namespaces added in earlier lives have to be found
    // again from disk.
    kvhost::HostOptions options{broker.base_url(), identity.token, tmp.path(), {"vault"},
                                [] { return std::nullopt; }};
    auto booted = run_async(io, kvhost::boot(std::move(options)));
    ASSERT_TRUE(booted) << booted.error().message();
    ASSERT_TRUE(booted->refused.empty()) << booted->refused[0].second.message();
    const auto host = booted->host;
    // Adds an empty model in the first life and leaves the existing one alone afterwards.
    models.try_emplace("vault");
    std::vector<std::string> names;
    for (const auto& [name, model] : models) names.push_back(name);
    // The names come from a map and so are sorted; hosted has to return them in that same order.
    ASSERT_EQ(host->hosted(), names);
    for (const auto& [name, model] : models) {
      const auto state = host->namespace_state(name)->log->state();
      ASSERT_EQ(Model(state.begin(), state.end()), model) << name;
    }
    for (int step = 0; step < 40; ++step) {
      if (rng() % 10 == 0) {
        // With only six names, a namespace is often asked for again. That must succeed too and
        // keep its content, as try_emplace keeps the model's.
        const std::string name = "app:" + std::to_string(rng() % 6);
        const std::string asked = R"x({"op":"host","ns":)x" + json_text(name) + "}";
        const auto answer = run_async(io, kvhost::handle_ctl(host, zu::as_bytes(asked), identity.node_id));
        ASSERT_EQ(zu_json::parse(zu::as_text(answer)).value().find("error"), nullptr) << zu::as_text(answer);
        models.try_emplace(name);
        continue;
      }
      auto it = models.begin();
      std::advance(it, static_cast<long>(rng() % models.size()));
      const std::string key = random_key(rng);
      std::string request = R"x({"op":"del","key":)x" + json_text(key) + "}";
      std::string value;
      if (rng() % 3 != 0) {
        value = random_value(rng);
        // Deep nesting could be refused, and every change in this test is expected to be accepted.
        if (value.starts_with("[[")) value = "[[1]]";
        request = R"x({"op":"put","key":)x" + json_text(key) + R"x(,"value":)x" + value + "}";
      }
      const auto answer =
          run_async(io, handle_request(*host->namespace_state(it->first), identity.node_id, zu::as_bytes(request)));
      ASSERT_EQ(zu::as_text(answer), R"x({"ok":true})x") << it->first << " " << request.substr(0, 100);
      // An empty text marks a delete. It can't be confused with a put, because random_value always
      // returns at least one character, quotes included for an empty string.
      if (value.empty()) {
        it->second.erase(key);
      } else {
        it->second[key] = zu_json::parse(value).value();
      }
    }
    // In the other half of the lives the host simply goes out of scope with its logs unfolded, and
    // the next boot must recover from them.
    if (rng() % 2 == 0) {
      const auto failed = kvhost::fold_journals(*host);
      ASSERT_TRUE(failed.empty()) << failed[0].first << ": " << failed[0].second;
    }
  }
  zu_node_client::events::set_sink({});
}

}  // namespace
}  // namespace zu_iam::authkv
