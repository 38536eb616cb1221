/*
 * Carries out one document_control request and wraps the result in the data reply.
 * document_outcome runs its gates in a fixed order (module switches, the computer permission, a
 * working clock, the freshness window) before it reads `action`, so a request that fails a gate
 * triggers no window lookup and no keystroke. "context" returns the foreground document window as
 * JSON; "shortcut" needs that context and a chord handed back, checks both, then sends the chord
 * once. The log line carries only the outcome, never request text.
 */
#include "app/profiles/document_control_request.h"

#include <utility>

#include "base/json/record.h"
#include "base/log_sink.h"

namespace quelto::app::profiles {

namespace json = base::json;

namespace {

JsonOutcome document_outcome(const base::json::Value& request, const DocumentControlDeps& deps) {
  const model::Modules modules = deps.modules();
  // Either switch off gives the same text as a missing computer permission.
  if (!modules.radezer || !modules.mcp) return base::fail(std::string(kDocumentNotPermitted));
  auto permissions = deps.load_permissions();
  if (!permissions) return base::fail(std::move(permissions).error());
  if (!permissions->computer) return base::fail(std::string(kDocumentNotPermitted));
  base::Clock& clock = deps.clock ? *deps.clock : base::default_clock();
  std::optional<std::uint64_t> now = unix_seconds(clock);
  // unix_seconds gives none for a clock before 1970, which is reported separately from an expired
  // request.
  if (!now) return base::fail(std::string(kDocumentClockBroken));
  const std::uint64_t expires_at = request_expires_at(request);
  // With now = 1000, only expires_at from 1001 to 1030 passes; 1000 or 1031 fails.
  if (!request_window_open(*now, expires_at, kDocumentWindowSeconds)) {
    return base::fail(std::string(kDocumentRequestExpired));
  }

  const json::Value* action_value = request.get("action");
  const std::string* action = action_value != nullptr ? action_value->as_string() : nullptr;
  if (action != nullptr && *action == "context") {
    auto window = deps.find_foreground_document_window();
    if (!window) return base::fail(std::move(window).error());
    return json::to_value(*window);
  }
  // A missing `action`, a non-string one, or any other string all end here.
  if (action == nullptr || *action != "shortcut") return base::fail(std::string(kDocumentUnknownAction));

  const json::Value* context_value = request.get("context");
  // A missing context and one that fails to decode give the same reply text; the empty failure
  // string is never shown.
  auto context = context_value != nullptr ? json::decode_value<model::DocumentContext>(*context_value)
                                          : base::Expected<model::DocumentContext, std::string>(base::fail(std::string()));
  if (!context) return base::fail(std::string(kDocumentContextFirst));
  const json::Value* chord_value = request.get("chord");
  auto chord = chord_value != nullptr ? json::decode_value<model::KeyChord>(*chord_value)
                                      : base::Expected<model::KeyChord, std::string>(base::fail(std::string()));
  if (!chord) return base::fail(std::string(kDocumentChordInvalid));
  // The keys sent are those returned by the check, not the request's own chord.
  auto allowed = deps.check_shortcut_allowed(chord->keys);
  if (!allowed) return base::fail(std::move(allowed).error());
  // The window and input checks and the chord follow each other directly.
  if (auto idle = deps.check_input_idle(*context); !idle) return base::fail(std::move(idle).error());
  auto sent = deps.platform->shortcut_action(allowed->keys);
  // Platform failures are turned into their display text so the reply holds a plain string.
  if (!sent) return base::fail(sent.error().display_text());
  json::Object data;
  data.set("message", std::string(kDocumentShortcutSent));
  data.set("status", "submitted");
  return json::Value(std::move(data));
}

}  // namespace

std::string handle_document_control(const RequestContext& context, const base::json::Value& request,
                                    const DocumentControlDeps& deps) {
  JsonOutcome outcome = document_outcome(request, deps);
  // Only ok=true or ok=false is logged, so no request content reaches the log.
  std::string line = std::string("document_control phase=completed ok=") + (outcome ? "true" : "false");
  base::log_to(deps.log, std::move(line));
  return build_data_reply(context, outcome);
}

}  // namespace quelto::app::profiles
