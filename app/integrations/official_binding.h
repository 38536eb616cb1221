#pragma once
// The official account binding: the application's side of the assistant's hand-made binding
// request. At setup the application makes an owner token for this run and writes it, with
// the signed-in account's hint, to official-binding-context.json; the assistant gets the
// same token in MIVORA_OFFICIAL_BINDING_OWNER and writes official-binding-request.json. A
// request counts only when it names the live managed child (pid and creation time), this
// run's token and the current hint. The token goes only to the context file and the child's
// environment: never to a log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/assistant/radezer_process.h"
#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/binding_records.h"
#include "quelto-model/status_replies.h"

namespace quelto::app::integrations {

inline constexpr std::string_view kBindingUnavailable = "OFFICIAL_BINDING_UNAVAILABLE";
inline constexpr std::string_view kBindingNoRequest = "OFFICIAL_BINDING_NO_REQUEST";
inline constexpr std::string_view kBindingSignInRequired = "OFFICIAL_BINDING_SIGN_IN_REQUIRED";
inline constexpr std::string_view kBindingContextInvalid = "OFFICIAL_BINDING_CONTEXT_INVALID";
inline constexpr std::string_view kBindingExpired = "OFFICIAL_BINDING_EXPIRED";

inline constexpr std::string_view kContextFileName = "official-binding-context.json";
inline constexpr std::string_view kRequestFileName = "official-binding-request.json";
inline constexpr std::size_t kMaxRequestBytes = 4096;

// The identifier both sides build into a ticket "RQT4.<identifier>.<256 bytes base64url>".
inline constexpr std::string_view kTicketIdentifier = "6d69766f72613432";

// 16 characters, each 0-9 or a-f.
bool is_lower_hex16(std::string_view text);
// The ticket's form: tag, identifier, canonical base64url of exactly 256 bytes.
bool is_valid_ticket(std::string_view ticket);

struct BindingDeps {
  // The application's configuration folder (the one holding settings.json); none before
  // setup records it.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<base::Result<std::optional<assistant::AssistantProcessIdentity>>()> identity;
  std::function<bool()> exit_requested;
  std::function<bool()> updating;
  std::function<bool()> module_on;
  std::function<bool()> power_on;
  std::function<base::Result<void>(std::span<std::uint8_t>)> random;
  base::Clock* clock = nullptr;  // wall time; null: the process-wide clock
  std::uint32_t host_pid = 0;
};

BindingDeps default_binding_deps();

using BindingResult = base::Expected<void, std::string>;

class OfficialBinding {
 public:
  explicit OfficialBinding(BindingDeps deps);

  // Makes this run's owner token and writes the context once; later calls succeed at once.
  BindingResult startup();
  // The front end's account hint (16 lower-case hex characters, or none).
  BindingResult set_context(std::string_view window, const model::binding::ContextPatch& patch);
  base::Expected<model::OfficialBindingTicket, std::string> get_request(std::string_view window);
  // Never fails.
  model::OfficialBindingStatus status(bool connected);
  // Empty before startup succeeded.
  std::string owner_token();

  // The binding folder (created one level deep), or kBindingUnavailable.
  base::Expected<std::filesystem::path, std::string> binding_folder() const;

 private:
  struct Context {
    std::string owner_nonce;
    std::optional<std::string> account_hint;
  };
  BindingResult write_context(const Context& context) const;
  std::optional<model::binding::Record> read_request(const std::string& owner) const;
  std::uint64_t now_unix() const;

  BindingDeps deps_;
  std::mutex m_;  // the context cell's; held across its file accesses
  std::optional<Context> context_;
  bool broken_ = false;  // a holder failed abnormally: refused for the rest of the process
};

// The process's binding over default_binding_deps() (never destroyed).
OfficialBinding& official_binding();
model::OfficialBindingStatus official_binding_status(bool connected);
// MIVORA_OFFICIAL_BINDING_OWNER of every assistant launch: the token, or empty.
std::string binding_owner_token();

}  // namespace quelto::app::integrations
