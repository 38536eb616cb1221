/*
 * Keeps the registered bodies in one vector sorted by name length, then by bytes, so each lookup
 * is a binary search. Every add form wraps its body in BodyForms, and make_entry takes the kind
 * and blocking flag from the register row of the same name. Registration goes through put, which
 * inserts at the sorted position or replaces a duplicate.
 */
#include "app/commands/command_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quelto::app::commands {
namespace {

// Length first: get_vox3_status (15 characters) sorts before get_feature_modules (19) even though
// the bytes alone would put it after.
bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

BodyResult BodyForms::operator()(const base::json::Value& args) const {
  // Only a plain CommandBody runs here; call and deferred bodies need a CommandCall or a Responder
  // that only the dispatcher supplies.
  if (const auto* plain = std::get_if<CommandBody>(this)) return (*plain)(args);
  return base::fail(std::string("not a plain command body"));
}

CommandEntry CommandRegistry::make_entry(std::string name, BodyForms body,
                                         bool checks_window, CommandKind kind) {
  CommandEntry e;
  e.spec = find_command_spec(name);
  e.name = std::move(name);
  // The register's kind overrides `kind`, so the kind given to add matters only for names outside
  // the register.
  e.kind = e.spec != nullptr ? e.spec->kind : kind;
  // Names outside the register are never blocking, whatever they were registered with.
  e.blocking = e.spec != nullptr && e.spec->blocking;
  e.body = std::move(body);
  e.checks_window = checks_window;
  return e;
}

void CommandRegistry::add(std::string name, CommandKind kind, CommandBody body) {
  put(make_entry(std::move(name), std::move(body), false, kind));
}

void CommandRegistry::add_call(std::string name, CallBody body) {
  put(make_entry(std::move(name), std::move(body), false));
}

void CommandRegistry::add_deferred(std::string name, DeferredBody body) {
  put(make_entry(std::move(name), std::move(body), false));
}

void CommandRegistry::put(CommandEntry entry) {
  // lower_bound with the same comparator gives the first entry not before the new name, which is
  // both where a duplicate would sit and where to insert.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.name,
                             [](const CommandEntry& e, const std::string& n) { return shorter_or_before(e.name, n); });
  if (it != entries_.end() && it->name == entry.name) {
#if QUELTO_TEST_HOOKS
    // Two areas serving one command is a wiring fault: the later body would silently win.
    std::fprintf(stderr, "command %s is registered twice\n", entry.name.c_str());
    // Test builds stop here, so the replacement below happens only in other builds.
    std::abort();
#endif
    *it = std::move(entry);
  } else {
    // Inserting at the lower_bound position keeps entries_ sorted, which find relies on.
    entries_.insert(it, std::move(entry));
  }
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  // The string_view comparator searches without building a std::string, which keeps find free of
  // allocation.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return shorter_or_before(e.name, n); });
  if (it == entries_.end() || it->name != name) return nullptr;
  return &*it;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  // Names come out in the stored order: by length, then by bytes.
  for (const CommandEntry& e : entries_) out.push_back(e.name);
  return out;
}

}  // namespace quelto::app::commands
