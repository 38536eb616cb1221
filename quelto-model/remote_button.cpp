/*
 * Looks up a button's or trigger's JSON and log names by indexing the header's tables with the
 * enumerator's number, e.g. RemoteButton::delete_ (15) reads "delete".
 */
#include "quelto-model/remote_button.h"

namespace quelto::model {

std::string_view wire_name(RemoteButton b) { return kRemoteButtonNames[static_cast<std::size_t>(b)]; }
std::string_view debug_name(RemoteButton b) { return kRemoteButtonDebugNames[static_cast<std::size_t>(b)]; }
std::string_view wire_name(ButtonTrigger t) { return kButtonTriggerNames[static_cast<std::size_t>(t)]; }
std::string_view debug_name(ButtonTrigger t) { return kButtonTriggerDebugNames[static_cast<std::size_t>(t)]; }

}  // namespace quelto::model
