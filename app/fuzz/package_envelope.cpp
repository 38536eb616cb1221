// Feeds arbitrary bytes to the signed envelope readers and the runtime package documents:
// as an envelope's text (both forms), as a signed payload that must be gzip, as a signed
// document behind a valid gzip stream, and as layout.json, capsule.json and state.json.
// What must hold whatever the bytes: nothing crashes or reads out of bounds; a signed gzip
// payload comes back exactly; a patch package that verifies meets its rules; a document that
// reads writes back to text that reads as the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/components/gzip_stream.h"
#include "app/components/signed_envelope.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-model/runtime_package_records.h"

namespace {

using namespace quelto::app::components;
using namespace quelto::base::json;
namespace rp = quelto::model::runtime_package;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const SigningKeyPair& keys() {
  static const SigningKeyPair pair = make_signing_key_pair().value();
  return pair;
}

template <class T>
void round_trip(std::string_view text) {
  auto record = decode_text<T>(text);
  if (!record) return;
  for (Style style : {Style::compact, Style::pretty}) {
    auto encoded = encode(*record, style);
    check(encoded.has_value());
    auto again = decode_text<T>(*encoded);
    check(again.has_value() && *again == *record);
  }
  auto tree = to_pretty(to_value(*record));
  check(tree.has_value());
  auto from_tree = decode_text<T>(*tree);
  check(from_tree.has_value() && *from_tree == *record);
}

void check_patch(const quelto::base::Result<quelto::model::source_patch::Patch>& patch) {
  if (!patch) {
    check(patch.error().message == kUpdatePackageInvalid);
    return;
  }
  check(patch->schema == 1 && patch->revision != 0 && !patch->files.empty() && patch->files.size() <= 128);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& key = keys().public_key_text;

  check_patch(verify_update_package_signature(bytes, key));
  (void)verify_package_envelope(bytes, key);
  (void)decode_envelope_patch(bytes);
  (void)decode_envelope_runtime(bytes);

  // Signed as they are: the gzip decoder reads them.
  const std::string signed_raw = sign_envelope(bytes, keys().secret);
  check_patch(verify_update_package_signature(signed_raw, key));
  (void)verify_package_envelope(signed_raw, key);

  // Signed behind a valid stream: the document readers see them, and the bytes come back.
  const std::string signed_document = sign_envelope(gzip_compress(bytes), keys().secret);
  check_patch(verify_update_package_signature(signed_document, key));
  auto payload = verify_package_envelope(signed_document, key);
  if (signed_document.size() <= kMaxEnvelopeBytes) check(payload.has_value() && *payload == bytes);

  round_trip<rp::Layout>(bytes);
  round_trip<rp::Capsule>(bytes);
  round_trip<rp::Journal>(bytes);
  return 0;
}
