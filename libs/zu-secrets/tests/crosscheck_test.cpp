// Cross-checks with a second implementation: tests/crosscheck.py over
// python3-cryptography opens what we sealed, unwraps what we wrapped, derives
// the owner master, the keyed fingerprint and the master id, and verifies our record signatures; we open, unwrap and
// verify what it made in return.

#include <gtest/gtest.h>

#include <fstream>

#include "zu_json/json.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

using namespace zu_secrets;
using zu_json::Value;

// Importing the module in a child interpreter is the probe; a nonzero status makes the test skip
// instead of fail.
bool python_has_cryptography() {
  return zu_testing::run_program({"python3", "-c", "import cryptography"}).status == 0;
}

// One exchange of files: our values go out in a JSON document, the script answers on standard
// output, and the answer is checked first against our own results and then by opening what the
// script produced.
TEST(SecretsCrossCheck, PythonCryptographyAgreesBothWays) {
  if (!python_has_cryptography()) GTEST_SKIP() << "python3-cryptography is missing (scripts/setup.sh installs it)";
  auto device = *DeviceKey::generate();
  const SecretBytes master(zu::Bytes(32, 0x5A));
  const std::string value(1024, 'v');

  Value given = Value::object();
  // The device text carries the private scalars, which the script needs to unwrap the master and
  // derive the owner master.
  given["device"] = *zu_json::parse(device.to_json());
  given["master"] = enc::hex_encode(master.view());
  given["ns"] = "team/ns";
  given["sealed"] = crypto::seal_secret(master.view(), zu::as_bytes(value))->to_value();
  given["wrapped"] = crypto::wrap_master(master.view(), device.ecdh_pub)->to_value();
  Value record = Value::object();
  record["id"] = device.id;
  // The label holds a two-byte UTF-8 character, so both sides must turn non-ASCII text into the
  // same signed bytes. The nested array with a negative number and a null serves the same end.
  record["label"] = "caf\xC3\xA9";
  record["ecdhPub"] = device.ecdh_pub.to_value();
  record["wrappedMaster"] = given["wrapped"];
  record["n"] = *zu_json::parse(R"([1,-2,{"id":"x","z":null}])");
  record["writer"] = device.id;
  // Copied before sign_complete runs, because that call puts its signature into the record itself,
  // while sign_record just returns one that has to be stored by hand.
  Value partial = record;
  partial["sig"] = *records::sign_record(device, record);
  ASSERT_TRUE(records::sign_complete(device, record));
  given["complete"] = record;
  given["partial"] = partial;

  zu_testing::TempDir tmp;
  const auto input = tmp.path() / "given.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(input) << zu_json::to_compact(given);
  auto run = zu_testing::run_program({"python3", ZU_SECRETS_CROSSCHECK_SCRIPT, input.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  auto answer = zu_json::parse(run.out);
  ASSERT_TRUE(answer) << run.out;

  EXPECT_EQ(answer->member("opened"), Value(value));
  EXPECT_EQ(answer->member("unwrapped"), Value(enc::hex_encode(master.view())));
  // Must name the same namespace as given["ns"], since the derived master depends on it.
  auto owner = crypto::derive_owner_master(device.ecdh_priv, "team/ns");
  ASSERT_TRUE(owner);
  EXPECT_EQ(answer->member("owner_master"), Value(enc::hex_encode(owner->view())));
  EXPECT_EQ(answer->member("keyed_fp"), Value(*crypto::keyed_fingerprint(master.view(), zu::as_bytes(value))));
  EXPECT_EQ(answer->member("master_id"), Value(*crypto::master_id(master.view())));
  EXPECT_EQ(answer->member("complete_verifies"), Value(true));
  EXPECT_EQ(answer->member("partial_verifies"), Value(true));
  // The one negative answer: without it, a script that accepted any signature would pass the two
  // checks above.
  EXPECT_EQ(answer->member("tampered_verifies"), Value(false));

  // From here the direction turns: the script sealed, wrapped and signed, and our code has to read
  // the result.
  auto sealed = zu_json::from_value<SealedSecret>(answer->member("sealed"));
  ASSERT_TRUE(sealed);
  auto opened = crypto::open_secret(master.view(), *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::string(zu::as_text(opened->view())), "sealed by python");
  auto blob = zu_json::from_value<WrapBlob>(answer->member("wrapped"));
  ASSERT_TRUE(blob);
  auto unwrapped = crypto::unwrap_master(device.ecdh_priv, *blob);
  ASSERT_TRUE(unwrapped) << unwrapped.error().message();
  // The three-iterator std::equal below takes its length from the unwrapped bytes, so a short
  // result would pass there; the size is therefore tested by itself.
  EXPECT_EQ(unwrapped->view().size(), 32u);
  EXPECT_TRUE(std::equal(unwrapped->view().begin(), unwrapped->view().end(), master.view().begin()));
  auto signer = zu_json::from_value<device::Jwk>(answer->member("record_key"));
  ASSERT_TRUE(signer);
  // The script's record is checked against the key sent along in the answer, not against this
  // device's key. The returned form tells which of the two kinds of signature was found.
  auto form = records::check_signed_record(*signer, answer->member("record"));
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(*form, records::SignedForm::complete);
}

}  // namespace
