/*
 * Turns each SendInputError alternative into its user text with std::visit over a set of lambdas,
 * and checks a key list against the chord limits before wrapping it in a KeyChord.
 */
#include "quelto-model/send_input_error.h"

#include <utility>

namespace quelto::model {
namespace {

// Inherits every lambda's call operator, so std::visit calls the one that takes the alternative
// held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string format_send_input_error(const SendInputError& error) {
  return std::visit(
      Overloaded{
          [](const EmptyChord&) { return std::string("a shortcut must contain at least one key"); },
          [](const TooManyKeys& e) {
            // With 5 keys this reads "a shortcut may contain at most 4 keys, got 5".
            return "a shortcut may contain at most " + std::to_string(kMaxChordKeys) + " keys, got " +
                   std::to_string(e.count);
          },
          [](const DuplicateKey& e) { return "a shortcut contains duplicate key " + std::string(debug_name(e.key)); },
          [](const PartialDelivery& e) {
            return "SendInput delivered only " + std::to_string(e.delivered) + "/" + std::to_string(e.expected) +
                   " events; release rollback was attempted";
          },
          [](const UnknownDeliveryState& e) {
            return "SendInput backend failed with unknown delivery state: " + e.text;
          },
      },
      error);
}

base::Expected<KeyChord, SendInputError> validate_key_chord(std::vector<KeyCode> keys) {
  if (keys.empty()) return base::fail(SendInputError(EmptyChord{}));
  // Checked before duplicates, so five keys that include a repeat report TooManyKeys.
  if (keys.size() > kMaxChordKeys) return base::fail(SendInputError(TooManyKeys{keys.size()}));
  // Each key is compared with every key before it, at most 6 comparisons for 4 keys; for {a, b, a}
  // the match is found at later=2, earlier=0.
  for (std::size_t later = 1; later < keys.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (keys[earlier] == keys[later]) return base::fail(SendInputError(DuplicateKey{keys[later]}));
    }
  }
  return KeyChord{std::move(keys)};
}

}  // namespace quelto::model
