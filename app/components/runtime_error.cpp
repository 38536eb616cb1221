/*
 * Maps the refusal kinds of the runtime transaction to and from the condition codes its errors
 * carry, and builds those errors. Refusals get the program's message under the code of their kind,
 * OS failures take the source tree's errno form, and Win32 codes get a display text.
 */
#include "app/components/runtime_error.h"

#include <string>

#include "app/components/source_tree.h"
#include "base/os_error.h"

namespace quelto::app::components {

std::uint32_t runtime_error_code(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::invalid_data: return base::kErrorInvalidData;
    case RuntimeErrorKind::would_block: return kErrorWouldBlock;
    case RuntimeErrorKind::permission_denied: return base::kErrorAccessDenied;
    case RuntimeErrorKind::not_found: return base::kErrorFileNotFound;
    case RuntimeErrorKind::already_exists: return base::kErrorAlreadyExists;
    case RuntimeErrorKind::other: break;
  }
  // Reached only for other, since the switch names every kind: such an error carries condition 0.
  return 0;
}

RuntimeErrorKind runtime_error_kind(const RuntimeError& error) {
  switch (error.code) {
    case base::kErrorInvalidData: return RuntimeErrorKind::invalid_data;
    case kErrorWouldBlock: return RuntimeErrorKind::would_block;
    case base::kErrorAccessDenied: return RuntimeErrorKind::permission_denied;
    // A missing file and a missing path both read as not found, so kErrorPathNotFound does not
    // round-trip: runtime_error_code turns not_found back into kErrorFileNotFound.
    case base::kErrorFileNotFound:
    case base::kErrorPathNotFound: return RuntimeErrorKind::not_found;
    case base::kErrorAlreadyExists: return RuntimeErrorKind::already_exists;
    default: return RuntimeErrorKind::other;
  }
}

RuntimeError runtime_error(RuntimeErrorKind kind, std::string_view message) {
  return RuntimeError{runtime_error_code(kind), std::string(message)};
}

RuntimeError invalid_data(std::string_view message) { return runtime_error(RuntimeErrorKind::invalid_data, message); }

base::Unexpected<RuntimeError> fail_invalid_data(std::string_view message) { return base::fail(invalid_data(message)); }

// OS failures take the same form as in the source tree, because this calls the same function.
RuntimeError runtime_os_error(int err) { return source_os_error(err); }

RuntimeError runtime_win32_error(std::uint32_t code) {
  // Codes made from an errno keep that errno's text; the few Windows codes the guards meet
  // get the system's wording.
  std::string text;
  if ((code & base::kApplicationErrorBit) != 0) {
    // The bit is cleared only for the text lookup; the condition kept in the error still has it
    // set.
    text = base::os_error_text(static_cast<int>(code & ~base::kApplicationErrorBit));
  } else {
    switch (code) {
      case base::kErrorFileNotFound: text = "The system cannot find the file specified."; break;
      case base::kErrorPathNotFound: text = "The system cannot find the path specified."; break;
      case base::kErrorAccessDenied: text = "Access is denied."; break;
      case 1338: text = "The security descriptor structure is invalid."; break;
      default: text = "Windows error"; break;
    }
  }
  // The code goes into the error unchanged, and base::os_error_message builds the display text
  // from the code and the text.
  return RuntimeError{code, base::os_error_message(base::Error{code, text})};
}

}  // namespace quelto::app::components
