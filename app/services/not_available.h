#pragma once
// The answer of a subsystem that this build does not contain yet. Callers handle it as they
// handle the failure of that step, so nothing pretends to have run.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::app::services {

// ERROR_CALL_NOT_IMPLEMENTED: the condition code of an absent subsystem, where a caller
// must tell it apart from an OS failure (a thread the system refused to create).
inline constexpr std::uint32_t kErrorNotAvailable = 120;

// The exit status of a helper mode this build cannot run: a failed start, never a finished
// helper.
inline constexpr int kHelperUnavailableStatus = 101;

// "<feature> is not available in this build".
std::string not_available_text(std::string_view feature);

// The message form (for entries that fail with a message text) and the Error form.
base::Unexpected<std::string> not_available_message(std::string_view feature);
base::Unexpected<base::Error> not_available_error(std::string_view feature);

bool is_not_available(const base::Error& error);

}  // namespace quelto::app::services
