// `zu-iam device` as a whole process: the registry's life cycle and every
// refusal with its text.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "program_runner.hpp"
#include "zu/file_lock.hpp"

namespace {

using namespace zu_iam_testing;

// Fixture for the `device` tests. Calls go to one data directory, "d", so the registry one step
// writes is what the next step reads, and the order of steps in a test matters.
class ZuIamDeviceCommand : public ProgramTest {
 protected:
  // The arguments are taken by value, so putting "device" in front leaves the caller's list alone.
  Finished device(std::vector<std::string> args) {
    args.insert(args.begin(), "device");
    return run("d", args);
  }
  // Success also means a silent stderr: a command that works but prints a warning fails here. On a
  // bad status the program's stderr is shown as the reason.
  void expect_out(const Finished& r, const std::string& out) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  fs::path file() const { return tmp_ / "d" / "iam" / "devices.json"; }
};

TEST_F(ZuIamDeviceCommand, RegistryLifeCycle) {
  // Commands given no --node-id report the data directory's own node id, so it is fetched first to
  // build the expected texts.
  const std::string id = node_id("d");
  expect_out(device({"list"}), "(no devices enrolled \xE2\x80\x94 run `device claim`)\n");
  expect_out(device({"list", "--json"}), "[]\n");

  expect_out(device({"claim", "d1", "--pub", "PUB1"}), "claimed device 'd1' as admin (node_id=" + id + ")\n");
  // The refusal depends on an admin being there, not on the id: d9 is new and still turned away.
  // The listing further down shows that it left no record.
  expect_failure(device({"claim", "d9", "--pub", "X"}),
                 "Error: an admin device already exists \xE2\x80\x94 use `device request` then `device approve`\n");

  expect_out(device({"request", "d2", "--pub", "PUB2", "--label", "lab"}),
             "device 'd2' is now pending (node_id=" + id + ")\n");
  // A repeated request for a pending device succeeds and does not add a second record. It gives no
  // label, and the listing below still shows "lab" from the first request.
  expect_out(device({"request", "d2", "--pub", "PUB2b"}), "device 'd2' is now pending (node_id=" + id + ")\n");
  // A request under the admin's id reports the role it already has. It must not demote d1 or take
  // over its record: the listing keeps the label "claimed" instead of "x", and the file keeps PUB1
  // instead of OTHER.
  expect_out(device({"request", "d1", "--pub", "OTHER", "--label", "x"}),
             "device 'd1' is now admin (node_id=" + id + ")\n");
  expect_out(device({"list"}), "d1  admin  claimed  node_id=" + id + "\nd2  pending  lab  node_id=" + id + "\n");
  EXPECT_NE(file_text(file()).find("\"pub\": \"PUB1\""), std::string::npos);  // the admin kept its key

  // d2 is only pending at this point and does not count as an admin, so d1 is the last one. The
  // same revoke succeeds below, once d2 has been approved.
  expect_failure(device({"revoke", "d1"}),
                 "Error: refusing to revoke the last admin device (would lock the operator out)\n");
  expect_out(device({"approve", "d2"}), "approved device 'd2' (now admin)\n");
  // Approval works on pending devices only. An id that is already admin and an id that was never
  // seen get the same text.
  expect_failure(device({"approve", "d2"}), "Error: no pending device 'd2' to approve\n");
  expect_failure(device({"approve", "ghost"}), "Error: no pending device 'ghost' to approve\n");
  expect_out(device({"revoke", "d1"}), "revoked device 'd1'\n");
  expect_failure(device({"revoke", "d1"}), "Error: no such device 'd1'\n");
}

// An empty id or key (an unset variable in a script) is refused before the
// registry is touched: claimed, it would hold the one admin place with
// nothing to tell the device by.
TEST_F(ZuIamDeviceCommand, AnEmptyIdOrKeyIsAUsageError) {
  // Each case pairs a command line with the argument that the error must name. An empty value is
  // tried both as a separate word and in the joined form `--pub=`.
  const struct {
    std::vector<std::string> args;
    std::string arg;
  } cases[] = {
      {{"claim", "", "--pub", "P"}, "<DEVICE_ID>"},
      {{"claim", "d1", "--pub", ""}, "--pub <PUB_B64>"},
      {{"request", "", "--pub", "P"}, "<DEVICE_ID>"},
      {{"request", "d2", "--pub="}, "--pub <PUB_B64>"},
  };
  for (const auto& c : cases) {
    Finished r = device(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.arg << ": " << r.out;
    EXPECT_EQ(r.out, "");
    // Only the first line is compared; whatever usage text follows it is left open.
    EXPECT_TRUE(r.err.starts_with("error: a value is required for '" + c.arg + "' but none was supplied\n")) << r.err;
  }
  // The four cases share one data directory, so this single check after the loop covers them all.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ZuIamDeviceCommand, NodeIdIsCheckedButKeptAsTyped) {
  // Two spaces, 64 upper-case digits and one space: 67 characters that still pass as a node id.
  // Output and file must both show them unchanged, neither trimmed nor put in lower case.
  const std::string typed = "  " + std::string(64, 'A') + " ";
  expect_out(device({"claim", "d1", "--pub", "P", "--node-id", typed}),
             "claimed device 'd1' as admin (node_id=" + typed + ")\n");
  EXPECT_NE(file_text(file()).find("\"nodeId\": \"" + typed + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "identity"));  // no node key needed

  // 63 digits cannot form whole bytes, so the hex check fails. The 62 digits below are valid hex
  // but give 31 bytes, which reaches the separate length check and its own text.
  const std::string short_id(63, 'a');
  expect_failure(device({"request", "d2", "--pub", "P", "--node-id", short_id}),
                 "Error: parsing --node-id\n\nCaused by:\n    principal '" + short_id + "' is not valid hex\n");
  expect_failure(device({"request", "d2", "--pub", "P", "--node-id", std::string(62, 'a')}),
                 "Error: parsing --node-id\n\nCaused by:\n    principal '" + std::string(62, 'a') +
                     "' is not a 32-byte node id\n");
}

TEST_F(ZuIamDeviceCommand, ListingFormsOfStoredRecords) {
  fs::create_directories(file().parent_path());
  // d3 is stored before d1 and lacks label, added_ts and nodeId, yet the record loads. The listing
  // sorts by id, so d1 comes first.
  write_text(file(), R"({"d3":{"pub":"p","role":"pending"},"d1":{"pub":"q","role":"admin","label":"L","added_ts":5,"nodeId":"n"}})");
  // Missing texts show as "-" here, while the JSON form gives "" and a time of 0. The JSON rows
  // also rename nodeId to node_id and leave out the public key.
  expect_out(device({"list"}), "d1  admin  L  node_id=n\nd3  pending  -  node_id=-\n");
  expect_out(device({"list", "--json"}),
             "[\n  {\n    \"added_ts\": 5,\n    \"id\": \"d1\",\n    \"label\": \"L\",\n    \"node_id\": \"n\",\n"
             "    \"role\": \"admin\"\n  },\n  {\n    \"added_ts\": 0,\n    \"id\": \"d3\",\n    \"label\": \"\",\n"
             "    \"node_id\": \"\",\n    \"role\": \"pending\"\n  }\n]\n");
}

TEST_F(ZuIamDeviceCommand, ListingShowsControlCharactersOfStoredTextsAsEscapes) {
  // A requester chooses its id and label; an escape sequence in them must
  // not reach the admin's terminal.
  fs::create_directories(file().parent_path());
  // In the raw string these are JSON escapes; parsing turns them into real control characters.
  // Besides ESC and BEL they cover U+009B, a control character beyond ASCII, and U+2028, a line
  // separator. The line feed in the label would otherwise split one device over two rows.
  write_text(file(), R"({"d\u001b]0;x\u0007":{"pub":"p","role":"pend\u009bing","label":"a\u001b[2Jb\nc",)"
                     R"("nodeId":"n\r\u2028"}})");
  const Finished r = device({"list"});
  expect_out(r, "d\\u{1b}]0;x\\u{7}  pend\\u{9b}ing  a\\u{1b}[2Jb\\u{a}c  node_id=n\\u{d}\\u{2028}\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(ZuIamDeviceCommand, DamagedRegistryFailsWithContext) {
  fs::create_directories(file().parent_path());
  // The missing field is noticed at the inner closing brace, the eighth character, hence column 8
  // in the expected text.
  write_text(file(), "{\"d1\":{}}");
  expect_failure(device({"list"}), "Error: opening device store\n\nCaused by:\n    0: parse " + file().string() +
                                       "\n    1: missing field `pub` at line 1 column 8\n");
}

TEST_F(ZuIamDeviceCommand, RequestsFromManyProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 16;
  // With the node id given, no process needs the data directory's node key, so the registry is
  // what they compete for.
  const std::string node(64, 'a');
  std::vector<std::unique_ptr<Process>> running;
  // All processes are started before the first wait so that their read, change and write steps can
  // overlap. A change made from an outdated copy would drop another process's device.
  for (int i = 0; i < kProcesses; ++i) {
    running.push_back(std::make_unique<Process>(
        std::vector<std::string>{"--data-dir", (tmp_ / "d").string(), "device", "request", "dev" + std::to_string(i),
                                 "--pub", "P" + std::to_string(i), "--node-id", node},
        std::nullopt, home()));
  }
  std::string expected_list;
  // Waiting goes by index, not by who finishes first, which ties each result to its own id.
  for (int i = 0; i < kProcesses; ++i) {
    const std::string id = "dev" + std::to_string(i);
    Finished r = running[i]->wait();
    EXPECT_EQ(r.status, 0) << id << ": " << r.err;
    EXPECT_EQ(r.out, "device '" + id + "' is now pending (node_id=" + node + ")\n");
  }
  for (int i : {0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9}) {  // byte order of the ids
    expected_list += "dev" + std::to_string(i) + "  pending  -  node_id=" + node + "\n";
  }
  expect_out(device({"list"}), expected_list);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"devices.json", "devices.json.lock"}));
}

TEST_F(ZuIamDeviceCommand, ABusyRegistryFailsAfterTheBoundedWait) {
  ASSERT_EQ(device({"claim", "d1", "--pub", "P", "--node-id", std::string(64, 'a')}).status, 0);
  const std::string before = file_text(file());
  const fs::path lock_path = file().parent_path() / "devices.json.lock";
  // The test process takes the lock itself, with no waiting, as no command is running now. It
  // stays held until `held` goes out of scope at the end of the test.
  auto held = zu::FileLock::acquire(lock_path, 0600, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // Reading needs no lock; a change gives up after ten seconds.
  expect_out(device({"list"}), "d1  admin  claimed  node_id=" + std::string(64, 'a') + "\n");
  // d1 is already admin, so with the lock free this would fail with "no pending device". Getting
  // the lock error instead shows that the lock is taken before the record is looked up.
  expect_failure(device({"approve", "d1"}),
                 "Error: locking " + lock_path.string() +
                     "\n\nCaused by:\n    another process has held the lock for 10 s; try again once it has finished\n");
  EXPECT_EQ(file_text(file()), before);
}

}  // namespace
