#pragma once
// SendInputError: the input injection's own failure, and the chord check every bound,
// saved or typed chord passes. Its display text is what reaches the user, inside the
// platform error "SendInput failed: ..." or after a saver's own prefix.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "quelto-model/key_code.h"

namespace quelto::model {

// The most keys a chord may hold.
inline constexpr std::size_t kMaxChordKeys = 4;

struct EmptyChord {
  friend bool operator==(const EmptyChord&, const EmptyChord&) = default;
};
struct TooManyKeys {
  std::size_t count = 0;

  friend bool operator==(const TooManyKeys&, const TooManyKeys&) = default;
};
struct DuplicateKey {
  KeyCode key = KeyCode::control;

  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};
// The system took only part of a batch; the keys left down were released.
struct PartialDelivery {
  std::size_t delivered = 0;
  std::size_t expected = 0;

  friend bool operator==(const PartialDelivery&, const PartialDelivery&) = default;
};
// Every other failure (mouse amounts, cursor, wheel, click, LockWorkStation, application
// lists), carrying its text.
struct UnknownDeliveryState {
  std::string text;

  friend bool operator==(const UnknownDeliveryState&, const UnknownDeliveryState&) = default;
};

using SendInputError = std::variant<EmptyChord, TooManyKeys, DuplicateKey, PartialDelivery, UnknownDeliveryState>;

// "a shortcut must contain at least one key", "a shortcut may contain at most 4 keys, got 5",
// "a shortcut contains duplicate key LeftControl" (the key's log form), ...
std::string format_send_input_error(const SendInputError& error);

// The chord limits, checked in this order: no keys; more than 4 keys (whatever else is
// wrong); then each key against the keys before it, the first one found again failing.
// Keys are compared by member, so "control" and "left_control" are two keys.
base::Expected<KeyChord, SendInputError> validate_key_chord(std::vector<KeyCode> keys);

}  // namespace quelto::model
