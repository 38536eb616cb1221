/*
 * Implements the sorted-vector Object and Value's number accessors. Every Object operation keeps
 * members_ sorted by key bytes with no repeats, so find, set and erase locate a key by binary
 * search with key_less. Because of that order, equality can compare member lists directly. The
 * integer accessors convert between the two integer kinds only when the value fits, while as_f64
 * accepts any number.
 */
#include "base/json/value.h"

#include <algorithm>
#include <limits>

namespace quelto::base::json {

namespace {
// Orders a member against a bare key for lower_bound, using the same byte comparison as the sort
// in from_members.
bool key_less(const Object::Member& m, std::string_view key) { return std::string_view(m.first) < key; }
}  // namespace

Object Object::from_members(std::vector<Member> members) {
  // Stable sort keeps document order among equal keys, so the last one wins below.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object o;
  o.members_.reserve(members.size());
  // After the stable sort, equal keys are adjacent in document order, so each repeat overwrites
  // the value kept before it: [b:1, a:2, b:3] sorts to [a:2, b:1, b:3] and yields a:2, b:3.
  for (auto& m : members) {
    if (!o.members_.empty() && o.members_.back().first == m.first) {
      o.members_.back().second = std::move(m.second);
    } else {
      o.members_.push_back(std::move(m));
    }
  }
  return o;
}

const Value* Object::find(std::string_view key) const {
  // lower_bound gives the first member whose key is not less than key; it is a match only if
  // equal, otherwise the key is absent.
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  // Inserting at the lower_bound position keeps the order; the returned reference points into
  // members_, so a later set or erase may move it.
  return members_.insert(it, Member{std::move(key), std::move(value)})->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Sorted, unique members make equality independent of insertion order.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = if_u64()) return *u;
  // A signed value counts only when non-negative: -1 gives nothing, while 5 stored as signed gives
  // 5.
  if (auto* i = if_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = if_i64()) return *i;
  // An unsigned value counts up to the int64 maximum, so 2^63 gives nothing.
  if (auto* u = if_u64(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (auto* d = if_f64()) return *d;
  // Integers above 2^53 may round, e.g. 2^53 + 1 becomes 2^53.
  if (auto* u = if_u64()) return static_cast<double>(*u);
  if (auto* i = if_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

const Value* Value::get(std::string_view key) const {
  auto* o = as_object();
  return o ? o->find(key) : nullptr;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::unsigned_integer:
    case Kind::signed_integer: return "integer";
    case Kind::floating: return "floating point";
    case Kind::string: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

}  // namespace quelto::base::json
