/*
 * Checks how calls and streams are translated between a current API and an older version of it, on
 * both the server and the client side. The fixtures map op numbers to different ones and use
 * converters that either mark the body or fail, so each result shows which entry and which
 * direction was used. Refusals are compared whole, including the op name they report. The last
 * tests cover the registries that hold the older versions.
 */
#include "zu_wire/adapt.hpp"

#include <gtest/gtest.h>

namespace zu_wire::adapt {
namespace {

using codec::AdaptError;
using codec::Refusal;

// Prefixes the body with one marker byte, to show which converter ran.
Converter tag(std::uint8_t marker) {
  return [marker](zu::ByteView body) -> zu::Expected<zu::Bytes, AdaptError> {
    zu::Bytes out{marker};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
}

// Fails whatever the body is; the field name in the error tells which converter was asked.
Converter missing(std::string field) {
  return [field](zu::ByteView) -> zu::Expected<zu::Bytes, AdaptError> {
    return zu::unexpected(AdaptError{AdaptError::Missing{field}});
  };
}

// Each number maps to a different one (2 to 7, 5 to 9), so an unmapped number would be noticed.
// Markers differ per direction: 0xF0 on a request, 0xB0 on its response. Stream 6 is left without
// a name.
std::shared_ptr<const Older> older_set() {
  Older set;
  set.calls[2] = Entry{7, tag(0xF0), tag(0xB0)};
  set.call_names[2] = "Keep";
  set.calls[3] = Entry{8, missing("f"), missing("g")};
  set.call_names[3] = "Count";
  set.streams[5] = Entry{9, tag(0xF5), tag(0xB5)};
  set.stream_names[5] = "Watch";
  set.streams[6] = Entry{10, missing("s"), missing("s")};
  set.schema = 0x55;
  set.version = 1;
  return std::make_shared<const Older>(std::move(set));
}

// Builds the expected refusal. The 3 matches the version given to the adapters in these tests, and
// the 1 the version set in the fixtures.
Refusal adapt(std::uint32_t op, std::string name, AdaptError why) {
  return Refusal{Refusal::Adapt{"api", op, std::move(name), 3, 1, std::move(why)}};
}

const zu::Bytes kBody{0x01, 0x02};

TEST(WireAdapt, ServerSideConvertsEachDirection) {
  const Adapter a("api", older_set(), 3);
  auto req = a.req_in(2, kBody);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->first, 7u);
  EXPECT_EQ(req->second, (zu::Bytes{0xF0, 0x01, 0x02}));
  EXPECT_EQ(a.resp_out(2, kBody).value(), (zu::Bytes{0xB0, 0x01, 0x02}));
  auto sub = a.sub_in(5, kBody);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->first, 9u);
  EXPECT_EQ(sub->second, (zu::Bytes{0xF5, 0x01, 0x02}));
  EXPECT_EQ(a.item_out(5, kBody).value(), (zu::Bytes{0xB5, 0x01, 0x02}));
}

TEST(WireAdapt, ServerSideRefusals) {
  const Adapter a("api", older_set(), 3);
  const AdaptError no_path{AdaptError::NoPath{}};
  // An unknown call is reported as "?", an unknown stream as "stream".
  EXPECT_EQ(a.req_in(99, kBody).error(), adapt(99, "?", no_path));
  EXPECT_EQ(a.resp_out(99, kBody).error(), adapt(99, "?", no_path));
  EXPECT_EQ(a.sub_in(99, kBody).error(), adapt(99, "stream", no_path));
  EXPECT_EQ(a.item_out(99, kBody).error(), adapt(99, "stream", no_path));
  // A call number is not looked up among the streams, nor the reverse.
  EXPECT_EQ(a.item_out(2, kBody).error(), adapt(2, "stream", no_path));
  // 5 exists as a stream, yet as a call it is unknown and gets no name from stream_names.
  EXPECT_EQ(a.req_in(5, kBody).error(), adapt(5, "?", no_path));

  // The entry exists here, so the refusal carries the converter's own error and the name from
  // call_names.
  EXPECT_EQ(a.req_in(3, kBody).error(), adapt(3, "Count", AdaptError{AdaptError::Missing{"f"}}));
  EXPECT_EQ(a.item_out(6, kBody).error(), adapt(6, "stream", AdaptError{AdaptError::Missing{"s"}}));
}

// Calls and streams share one names map here. Call 3 has an entry but no name, which the client
// test needs for its "?" case.
std::shared_ptr<const OlderServer> older_server() {
  OlderServer set;
  set.ops = codec::OpTable{{{1, 0xAA}}};
  set.calls[2] = Entry{7, tag(0xF0), tag(0xB0)};
  set.calls[3] = Entry{8, missing("f"), missing("g")};
  set.names[2] = "Keep";
  set.names[5] = "Watch";
  set.streams[5] = Entry{9, tag(0xF5), tag(0xB5)};
  set.schema = 0x66;
  set.version = 1;
  return std::make_shared<const OlderServer>(std::move(set));
}

TEST(WireAdapt, ClientSide) {
  const ServerAdapter s("api", older_server(), 3);
  auto req = s.req_out(2, kBody);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->first, 7u);  // the older server's number, not the one given
  EXPECT_EQ(req->second, (zu::Bytes{0xF0, 0x01, 0x02}));
  EXPECT_EQ(s.resp_in(2, kBody).value(), (zu::Bytes{0xB0, 0x01, 0x02}));
  EXPECT_EQ(s.sub_out(5, kBody).value().first, 9u);
  EXPECT_EQ(s.item_in(5, kBody).value(), (zu::Bytes{0xB5, 0x01, 0x02}));

  const AdaptError no_path{AdaptError::NoPath{}};
  EXPECT_EQ(s.req_out(4, kBody).error(), adapt(4, "?", no_path));
  EXPECT_EQ(s.item_in(4, kBody).error(), adapt(4, "?", no_path));  // streams use the one names map too
  // 2 is known as a call only: the stream lookup fails, but the name is still found in the shared
  // map.
  EXPECT_EQ(s.sub_out(2, kBody).error(), adapt(2, "Keep", no_path));
  EXPECT_EQ(s.resp_in(3, kBody).error(), adapt(3, "?", AdaptError{AdaptError::Missing{"g"}}));
}

TEST(WireAdapt, AnEntryWithoutAConverterIsNoPath) {
  Older set;
  // The entry is present but both converters are null; the refusal must be the same as for an
  // absent entry instead of a call through an empty function.
  set.calls[1] = Entry{1, nullptr, nullptr};
  set.version = 1;
  const Adapter a("api", std::make_shared<const Older>(std::move(set)), 3);
  EXPECT_EQ(a.req_in(1, kBody).error(), adapt(1, "?", AdaptError{AdaptError::NoPath{}}));
}

TEST(WireAdapt, OldersKeepsSchemasSortedAndReplaces) {
  Olders reg;
  // Added out of order, so the sorted result cannot come from insertion order.
  for (std::uint64_t schema : {9, 3, 5}) {
    Older o;
    o.schema = schema;
    o.version = static_cast<std::uint32_t>(schema);
    reg.add(std::move(o));
  }
  EXPECT_EQ(reg.schemas(), (std::vector<std::uint64_t>{3, 5, 9}));
  Older again;
  again.schema = 5;
  again.version = 50;
  reg.add(std::move(again));
  EXPECT_EQ(reg.schemas(), (std::vector<std::uint64_t>{3, 5, 9}));
  // Version 50 in place of 5 shows the second set replaced the first rather than being dropped as
  // a duplicate.
  EXPECT_EQ(reg.find(5)->version, 50u);
  // Lookup is exact: 4 lies between the stored 3 and 5 and still finds nothing.
  EXPECT_EQ(reg.find(4), nullptr);
}

TEST(WireAdapt, RegistriesCopyOnWrite) {
  Olders reg;
  Older first;
  first.schema = 1;
  reg.add(std::move(first));
  const Olders held = reg;  // another connection's view
  Older second;
  second.schema = 2;
  reg.add(std::move(second));
  // The copy taken before the second add must not see it, so a holder's view stays fixed while the
  // registry grows.
  EXPECT_EQ(held.schemas(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(reg.schemas(), (std::vector<std::uint64_t>{1, 2}));
  // Compares pointers: copying the registry must not copy the sets in it.
  EXPECT_EQ(held.find(1), reg.find(1));  // the set itself is shared

  OlderServer a;
  a.schema = 10;
  OlderServers servers = OlderServers{}.with(std::move(a));
  const OlderServers kept = servers;
  OlderServer b;
  b.schema = 20;
  OlderServer c;
  c.schema = 10;
  c.version = 7;
  // The first call adds schema 20; the second brings schema 10 again and has to replace the
  // earlier one.
  servers = std::move(servers).with(std::move(b)).with(std::move(c));
  auto schemas = servers.schemas();
  // Sorted first, so that the check does not depend on the order schemas() gives.
  std::sort(schemas.begin(), schemas.end());
  EXPECT_EQ(schemas, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(servers.find(10)->version, 7u);
  EXPECT_EQ(kept.schemas(), (std::vector<std::uint64_t>{10}));
  // The earlier copy still holds the first schema 10, whose version was left at 0, although
  // servers now has version 7.
  EXPECT_EQ(kept.find(10)->version, 0u);
}

}  // namespace
}  // namespace zu_wire::adapt
