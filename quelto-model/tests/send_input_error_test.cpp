/*
 * Tests the limits validate_key_chord enforces and the texts format_send_input_error gives for
 * each error. A chord needs one to four keys with no key repeated. The count is checked before the
 * duplicate scan, and the scan names the first key that equals an earlier one. Valid chords come
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelto-model/send_input_error.h"

namespace quelto::model {
namespace {

using K = KeyCode;

TEST(ValidateKeyChordTest, LimitsInOrder) {
  struct Case {
    std::vector<KeyCode> keys;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{}, "a shortcut must contain at least one key"},
      {{K::a}, ""},
      {{K::control, K::shift, K::alt, K::a}, ""},
      // "control" and "left_control" are two different keys.
      {{K::control, K::left_control, K::right_control}, ""},
      {{K::control, K::shift, K::alt, K::a, K::b}, "a shortcut may contain at most 4 keys, got 5"},
      // The count is checked before repeats.
      {{K::a, K::a, K::a, K::a, K::a, K::a}, "a shortcut may contain at most 4 keys, got 6"},
      {{K::control, K::a, K::control}, "a shortcut contains duplicate key Control"},
      {{K::left_windows, K::left_windows}, "a shortcut contains duplicate key LeftWindows"},
      // Each key against the keys before it: the first one found again is named.
      {{K::a, K::b, K::b, K::a}, "a shortcut contains duplicate key B"},
      {{K::a, K::b, K::a, K::b}, "a shortcut contains duplicate key A"},
      {{K::digit1, K::media_play_pause, K::f1, K::media_play_pause},
       "a shortcut contains duplicate key MediaPlayPause"},
  };
  // An empty expected error marks a chord that must pass.
  for (const auto& c : cases) {
    auto r = validate_key_chord(c.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << format_send_input_error(r.error());
      EXPECT_EQ(r->keys, c.keys);  // unchanged, in press order
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(format_send_input_error(r.error()), c.error);
    }
  }
  // The structured errors: DuplicateKey holds the repeated key and TooManyKeys the key count.
  EXPECT_EQ(validate_key_chord({K::a, K::b, K::a}).error(), SendInputError(DuplicateKey{K::a}));
  EXPECT_EQ(validate_key_chord({K::a, K::b, K::c, K::d, K::e}).error(), SendInputError(TooManyKeys{5}));
}

TEST(SendInputErrorTest, DeliveryTexts) {
  // Delivery errors show the sent and intended event counts, and pass a backend message through as
  // given.
  EXPECT_EQ(format_send_input_error(PartialDelivery{3, 8}),
            "SendInput delivered only 3/8 events; release rollback was attempted");
  EXPECT_EQ(format_send_input_error(UnknownDeliveryState{"应用列表最多支持 2000 项"}),
            "SendInput backend failed with unknown delivery state: 应用列表最多支持 2000 项");
}

}  // namespace
}  // namespace quelto::model
