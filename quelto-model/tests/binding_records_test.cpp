/*
 * Tests the JSON decoding rules of three binding records: a context patch with one optional hint,
 * a binding request record with required and optional keys, and a set of three named bindings.
 * Each test decodes accepted text with the helpers from record_forms.h and checks the decoded
 * fields. It then decodes refused text and compares the whole error message, or checks that the
 * message contains the expected text. The bindings test also pins the compact, pretty and
 * key-sorted tree forms of a default-built value.
 */
#include "quelto-model/binding_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelto-model/tests/record_forms.h"
#include "quelto-model/vox3_bindings.h"

namespace quelto::model {
namespace {

using ::testing::HasSubstr;
using testing::compact;
using testing::error_of;
using testing::from_both;
using testing::from_value;
using testing::pretty;
using testing::tree;

TEST(ContextPatchTest, Decode) {
  // An absent key and an explicit null both decode to no hint. The hint's content is not checked
  // at this layer, so any string passes through unchanged.
  const std::pair<std::string_view, std::optional<std::string>> accepted[] = {
      {"{}", std::nullopt},
      {R"({"account_hint": null})", std::nullopt},
      {R"({"account_hint": "0123456789abcdef"})", "0123456789abcdef"},
      {R"({"account_hint": "not checked here"})", "not checked here"},
  };
  for (const auto& [text, hint] : accepted) {
    auto r = from_value<binding::ContextPatch>(text);
    // ASSERT ends the test on a failed decode, so r is never dereferenced empty on the next line.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(r->account_hint, hint) << text;
  }
  // Field names are matched exactly in snake case. The camel-case spelling and any extra key are
  // refused, and a number where a string belongs is a type error.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"accountHint": "0123456789abcdef"})", "unknown field `accountHint`, expected `account_hint`"},
      {R"({"account_hint": null, "extra": 1})", "unknown field `extra`, expected `account_hint`"},
      {R"({"account_hint": 5})", "invalid type: integer `5`, expected a string"},
  };
  // These cases compare the whole message, unlike the substring checks later, so any change in
  // wording or in the list of expected fields breaks them.
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of(from_value<binding::ContextPatch>(text)), error);

  // decode_arg wraps the inner decode error with the argument name and the command name, as the
  // expected message shows. The inner text is the same message from_value gives above.
  auto args = base::json::parse(R"({"context": {"accountHint": "x"}})");
  EXPECT_EQ(error_of(base::json::decode_arg<binding::ContextPatch>("set_official_binding_context", "context", *args)),
            "invalid args `context` for command `set_official_binding_context`: unknown field `accountHint`, "
            "expected `account_hint`");
}

// A full request record with every key present, in the same order the unknown-field message below
// lists them. The value of created needs more than 32 bits.
constexpr std::string_view kRequest = R"({
  "schema": 1,
  "provider": "official",
  "pid": 4242,
  "created": 133500000000000000,
  "owner_nonce": "00112233445566778899aabbccddeeff",
  "account_hint": "0123456789abcdef",
  "state": "pending_manual_binding",
  "updated_at": 1700000000,
  "issued_at": 1699999990,
  "expires_at": 1700000600,
  "request_id": "fedcba9876543210",
  "ticket": "RQT4.x.y",
  "safe_error": null
})";

TEST(BindingRequestRecordTest, Decode) {
  auto r = from_both<binding::Record>(kRequest);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->schema, 1);
  // The unsigned literals match the u64 type that the issued_at error below names.
  EXPECT_EQ(r->created, 133500000000000000u);
  EXPECT_EQ(r->account_hint, "0123456789abcdef");
  EXPECT_EQ(r->expires_at, 1700000600u);
  EXPECT_EQ(r->safe_error, std::nullopt);

  // The optional keys may be left out; they read as none.
  auto minimal = from_both<binding::Record>(
      R"({"schema": 1, "provider": "official", "pid": 1, "created": 2, "owner_nonce": "n", "state": "idle",
          "updated_at": 3})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  // The aggregate follows the key order. Account_hint is the sixth value and the last five values
  // are the other optional fields, all left empty.
  EXPECT_EQ(*minimal, (binding::Record{1, "official", 1, 2, "n", {}, "idle", 3, {}, {}, {}, {}, {}}));

  // Schema 256 is one past the u8 range. A record without state fails even with every other
  // required key present. A negative issued_at is outside u64.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"schema": 1, "unknown": 0})", "unknown field `unknown`, expected one of `schema`, `provider`, `pid`, "
                                         "`created`, `owner_nonce`, `account_hint`, `state`, `updated_at`, "
                                         "`issued_at`, `expires_at`, `request_id`, `ticket`, `safe_error`"},
      {R"({"schema": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"schema": 1, "provider": "official", "pid": 1, "created": 2, "owner_nonce": "n", "updated_at": 3})",
       "missing field `state`"},
      {R"({"schema": 1, "schema": 1})", "duplicate field `schema`"},
      {R"({"issued_at": -1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [text, error] : refused) {
    // HasSubstr lets the text route add a line and column after the message, as the KeyChord
    // test's missing-field error shows.
    EXPECT_THAT(error_of(base::json::decode_text<binding::Record>(text)), HasSubstr(error)) << text;
  }
}

TEST(Vox3BindingsTest, Decode) {
  // Keys may arrive in any order. The expected value shows the struct order is single, double,
  // long.
  auto r = from_both<vox3::Bindings>(R"({"long": "none", "single": "open_mivora", "double": "toggle_ai"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (vox3::Bindings{"open_mivora", "toggle_ai", "none"}));

  // A missing-field error names the first absent key in declaration order, so an empty object
  // reports single, not long.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"single": "a", "double": "b", "long": "c", "hold": "d"})",
       "unknown field `hold`, expected one of `single`, `double`, `long`"},
      {R"({"single": "a", "double": "b"})", "missing field `long`"},
      {R"({})", "missing field `single`"},
      {R"({"single": "a", "double": 2, "long": "c"})", "invalid type: integer `2`, expected a string"},
      {R"({"single": null, "double": "b", "long": "c"})", "invalid type: null, expected a string"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_THAT(error_of(from_both<vox3::Bindings>(text)), HasSubstr(error)) << text;
  }
  // The duplicate-key case is checked on the text route only.
  EXPECT_THAT(error_of(base::json::decode_text<vox3::Bindings>(R"({"single": "a", "single": "b"})")),
              HasSubstr("duplicate field `single`"));
}

TEST(Vox3BindingsTest, WrittenForms) {
  // Defaults are toggle_ai for single, open_mivora for double and none for long, as all three
  // written forms show.
  const vox3::Bindings defaults;
  EXPECT_EQ(compact(defaults), R"({"single":"toggle_ai","double":"open_mivora","long":"none"})");
  EXPECT_EQ(pretty(defaults), "{\n  \"single\": \"toggle_ai\",\n  \"double\": \"open_mivora\",\n  \"long\": \"none\"\n}");
  // The tree form sorts keys alphabetically, so double comes first. Compact and pretty keep
  // declaration order.
  EXPECT_EQ(tree(defaults), R"({"double":"open_mivora","long":"none","single":"toggle_ai"})");
}

}  // namespace
}  // namespace quelto::model
